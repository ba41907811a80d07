// Which protocol number a payload ethertype travels under inside PPP
// (PPPoE, L2TP, L2TPv3) and directly in IP (IP-in-IP, TMux), and back.
// -1 means the payload cannot be carried that way.
#pragma once

#include "base/wire.h"

// Bridged Ethernet inside PPP: after the protocol number comes a two-byte
// bridging header (flags 0x00, media type 0x01 = Ethernet).
inline constexpr int kPppBridged = 0x0031;
inline constexpr int kPppBridgeHdr = 0x0001;

struct protoPair {
    int ethtyp;
    int ppp;
    int ip;  // -1: no IP protocol number for it
};

inline constexpr protoPair kProtoMap[] = {
    {kEthIpv4, 0x0021, kProtoIpv4}, {kEthIpv6, 0x0057, kProtoIpv6},
    {kEthMpls, 0x0281, kProtoMpls}, {kEthTeb, kPppBridged, kProtoEthernet},
    {kEthPolka, 0x004d, -1},        {kEthNsh, 0x004b, kProtoNsh},
    {kEthSgt, 0x004a, kProtoSgt},   {kEthMacsec, 0x0053, kProtoMacsec},
};

// PPP protocol numbers from 0x8000 on are the control protocols (LCP, the
// NCPs, authentication), which the controller runs: b[ppp] is the high
// byte of the protocol field.
inline bool ppp_is_control(const unsigned char *b, int ppp) { return (b[ppp] & 0x80) != 0; }

inline int ppp_of_ethtyp(int ethtyp) {
    for (const protoPair &p : kProtoMap)
        if (p.ethtyp == ethtyp) return p.ppp;
    return -1;
}

inline int ethtyp_of_ppp(int ppp) {
    for (const protoPair &p : kProtoMap)
        if (p.ppp == ppp) return p.ethtyp;
    return -1;
}

inline int ipproto_of_ethtyp(int ethtyp) {
    for (const protoPair &p : kProtoMap)
        if (p.ethtyp == ethtyp) return p.ip;
    return -1;
}

inline int ethtyp_of_ipproto(int proto) {
    if (proto < 0) return -1;
    for (const protoPair &p : kProtoMap)
        if (p.ip == proto) return p.ethtyp;
    return -1;
}
