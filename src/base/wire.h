// Numbers that stand on the wire: ethertypes, IP protocol numbers, and
// the MPLS label stack entry. One place, so that two files never disagree
// on what a value means.
#pragma once

#include <cstdint>

inline constexpr int kEthIpv4 = 0x0800;
inline constexpr int kEthArp = 0x0806;
inline constexpr int kEthTeb = 0x6558;   // a whole Ethernet frame (GRE, NVGRE)
inline constexpr int kEthEoip = 0x6400;  // GRE protocol type of EoIP
inline constexpr int kEthVlan = 0x8100;
inline constexpr int kEthSlow = 0x8809;  // LACP and other slow protocols
inline constexpr int kEthPolka = 0x8842;
inline constexpr int kEthMpls = 0x8847;
inline constexpr int kEthPppoeDisc = 0x8863;
inline constexpr int kEthPppoeSess = 0x8864;
inline constexpr int kEthIpv6 = 0x86dd;
inline constexpr int kEthDot1x = 0x888e;  // 802.1X port authentication
inline constexpr int kEthLldp = 0x88cc;
inline constexpr int kEthMacsec = 0x88e5;
inline constexpr int kEthSgt = 0x8909;  // security group tag header
inline constexpr int kEthNsh = 0x894f;
inline constexpr int kEthLenMax = 0x05dc;  // at or below: an IEEE 802.3 length, not a type

inline constexpr int kProtoIcmp = 1;
inline constexpr int kProtoIpv4 = 4;  // IPv4 in IP
inline constexpr int kProtoTcp = 6;
inline constexpr int kProtoUdp = 17;
inline constexpr int kProtoTmux = 18;
inline constexpr int kProtoIpv6 = 41;  // IPv6 in IP
inline constexpr int kProtoGre = 47;
inline constexpr int kProtoIcmp6 = 58;
inline constexpr int kProtoEtherip = 97;
inline constexpr int kProtoL2tp3 = 115;
inline constexpr int kProtoMpls = 137;      // MPLS in IP
inline constexpr int kProtoEthernet = 143;  // Ethernet directly in IP
inline constexpr int kProtoNsh = 145;
// The numbers our IP-in-IP carries SGT-tagged and MACsec frames under
// (the peers use them so; they are not what IANA assigned them for).
inline constexpr int kProtoSgt = 57;
inline constexpr int kProtoMacsec = 53;

// AMT message type of multicast data.
inline constexpr int kAmtMcastData = 6;

// A label stack entry: the label in the top 20 bits, traffic class 0, the
// bottom-of-stack bit, the TTL in the low byte. A caller that keeps a
// received traffic class ors it in.
inline constexpr uint32_t kMplsBottom = 0x100;
inline constexpr uint32_t mpls_word(int label, bool bottom, int ttl) {
    return ((uint32_t)label & 0xfffff) << 12 | (bottom ? kMplsBottom : 0u) | ((uint32_t)ttl & 0xff);
}
