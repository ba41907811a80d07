// members: the command thread's side (the packet side is in members.cpp).
#include <cstring>

#include "base/args.h"
#include "l2/bridge.h"
#include "routing/neighbours.h"
#include "routing/outer.h"
#include "routing/tunnel.h"
#include "routing/tunrec.h"
#include "routing/vrf.h"

namespace {

// What a member command writes, and where its arguments are: token
// numbers, 0 = not given (tokens 2 bridge and 3 station MAC are common).
struct memberForm {
    stationKind station;  // the bridge record's kind
    int tunnel = 0;       // tunKind of the way back, 0 for none
    int proto = 0;        // IP protocol of the way back
    int local = 0;        // our address: the outer source
    int remote = 0;       // the remote end's address: the outer destination
    int localPort = 0;    // UDP source port
    int remotePort = 0;   // UDP destination port
    int nexthop = 0;      // the neighbour toward the remote end
    int instance = 0;     // VNI or tunnel id
    int vrf = 0;          // the underlay VRF of the way back
    int tunnelPort = 0;   // the virtual port the way back receives on
};

const memberForm kVxlan = {.station = kStationVxlan,
                           .tunnel = kTunVxlan,
                           .proto = kProtoUdp,
                           .local = 4,
                           .remote = 5,
                           .localPort = 10,
                           .remotePort = 11,
                           .nexthop = 6,
                           .instance = 7,
                           .vrf = 8,
                           .tunnelPort = 9};
const memberForm kPckoudp = {.station = kStationEthUdp,
                             .tunnel = kTunEthUdp,
                             .proto = kProtoUdp,
                             .local = 4,
                             .remote = 5,
                             .localPort = 6,
                             .remotePort = 7,
                             .nexthop = 8,
                             .vrf = 9,
                             .tunnelPort = 10};
const memberForm kEtherip = {.station = kStationEtherip,
                             .tunnel = kTunEtherip,
                             .proto = kProtoEtherip,
                             .local = 4,
                             .remote = 5,
                             .nexthop = 6,
                             .vrf = 7,
                             .tunnelPort = 8};
const memberForm kEoip = {.station = kStationEoip,
                          .tunnel = kTunEoip,
                          .proto = kProtoGre,
                          .local = 4,
                          .remote = 5,
                          .nexthop = 6,
                          .instance = 7,
                          .vrf = 8,
                          .tunnelPort = 9};
const memberForm kSreth = {.station = kStationEthIp,
                           .tunnel = kTunEthIp,
                           .proto = kProtoEthernet,
                           .local = 4,
                           .remote = 5,
                           .nexthop = 6,
                           .vrf = 7,
                           .tunnelPort = 8};
// One target address as outer source and destination; nothing comes back
// through a tunnel record.
const memberForm kSrv = {.station = kStationEthIp, .local = 6, .remote = 6, .nexthop = 5};

int tok_int(char **arg, int tok) { return tok ? arg_int(arg[tok]) : 0; }

// Tokens 2 bridge, 3 station MAC, then as the form says.
int member_cmd(char **arg, int del, int family, const memberForm &f) {
    bridge_entry e;
    memset(&e, 0, sizeof e);
    station_read(e, arg);
    e.cmd = f.station;
    e.ipver = family == 4 ? 1 : 2;
    e.nexthop = tok_int(arg, f.nexthop);
    arg_addr(arg[f.local], e.srcAddr, family);
    arg_addr(arg[f.remote], e.dstAddr, family);
    e.srcPort = tok_int(arg, f.localPort);
    e.dstPort = tok_int(arg, f.remotePort);
    e.instance = tok_int(arg, f.instance);
    if (del) table_del(&bridge_table, &e);
    else table_add(&bridge_table, &e);
    if (f.tunnel == 0) return 0;

    // Frames coming back are sent by the remote end to our address.
    tunRec t;
    memset(&t, 0, sizeof t);
    t.srcPort = e.dstPort;
    t.dstPort = e.srcPort;
    memcpy(t.srcAddr, e.dstAddr, sizeof t.srcAddr);
    memcpy(t.dstAddr, e.srcAddr, sizeof t.dstAddr);
    t.proto = f.proto;
    t.cmd = f.tunnel;
    t.aclport = tok_int(arg, f.tunnelPort);
    int vrf = tok_int(arg, f.vrf);
    tunrec_write(family == 4 ? vrf4_init(vrf) : vrf6_init(vrf), family, &t, del);
    return 0;
}

}  // namespace

QX_CMD(bridgevxlan4) { return member_cmd(arg, del, 4, kVxlan); }
QX_CMD(bridgevxlan6) { return member_cmd(arg, del, 6, kVxlan); }
QX_CMD(bridgepckoudp4) { return member_cmd(arg, del, 4, kPckoudp); }
QX_CMD(bridgepckoudp6) { return member_cmd(arg, del, 6, kPckoudp); }
QX_CMD(bridgeetherip4) { return member_cmd(arg, del, 4, kEtherip); }
QX_CMD(bridgeetherip6) { return member_cmd(arg, del, 6, kEtherip); }
QX_CMD(bridgeeoip4) { return member_cmd(arg, del, 4, kEoip); }
QX_CMD(bridgeeoip6) { return member_cmd(arg, del, 6, kEoip); }
QX_CMD(bridgesreth4) { return member_cmd(arg, del, 4, kSreth); }
QX_CMD(bridgesreth6) { return member_cmd(arg, del, 6, kSreth); }
QX_CMD(bridgesrv4) { return member_cmd(arg, del, 4, kSrv); }
QX_CMD(bridgesrv6) { return member_cmd(arg, del, 6, kSrv); }

// bridgesrv: bridge, VRF, local IPv6 address; Ethernet frames that follow
// an IPv6 header to that address are switched in the bridge.
QX_CMD(bridgesrv) {
    srv6_sid_write(arg_int(arg[3]), arg[4], kRouteEndDx2, arg_int(arg[2]), del);
    return 0;
}
