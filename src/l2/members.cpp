// Bridge tunnel members: remote stations of a bridge reached through an IP
// tunnel that carries the whole Ethernet frame (VXLAN, Ethernet in UDP,
// EtherIP, EoIP, Ethernet directly in IP). The way out builds the headers
// here; the way back is an ordinary tunnel termination on the member's
// virtual port, which the controller puts into the bridge.
#include <cstring>

#include "base/args.h"
#include "l2/bridge.h"
#include "routing/neighbours.h"
#include "routing/outer.h"
#include "routing/tunnel.h"
#include "routing/tunrec.h"
#include "routing/vrf.h"

namespace {

// Bridge members (bridge_entry cmd).
enum memberCmd {
    kMemberVxlan = 4,
    kMemberEthUdp = 5,
    kMemberEthIp = 6,
    kMemberEtherip = 7,
    kMemberEoip = 8,
};

// What a trace calls each member.
const char *member_name(int cmd) {
    static const char *const name[] = {"vxlan", "ethernet-udp", "ethernet-ip", "etherip", "eoip"};
    return cmd >= kMemberVxlan && cmd <= kMemberEoip ? name[cmd - kMemberVxlan] : "?";
}

// The most written in front of the Ethernet frame: VXLAN, UDP, IPv6 and
// the ethertype.
constexpr int kMemberRoom = 8 + kUdpHdr + kIp6Hdr + 2;

}  // namespace

int bridge_tunnel_out(packetContext *ctx, pktState *ps, bridge_entry *dst) {
    neigh_entry *n = neigh_find(ld_rlx(dst->nexthop));
    if (n == nullptr) return pkt_dropWhy(DR_NO_NEIGHBOUR);
    QX_TRACE(trace_encap(member_name(ld_rlx(dst->cmd)), ld_rlx(dst->instance)));
    unsigned char *b = ctx->packetBuf;
    int size = ps->size;
    int start = ps->pos - 12;   // the re-created destination MAC
    if (start < kMemberRoom || ps->pos + 2 > QX_HEADROOM + size) return pkt_dropWhy(DR_EGRESS_ROOM);
    uint32_t inst = (uint32_t)ld_rlx(dst->instance);
    int sport = ld_rlx(dst->srcPort);
    int dport = ld_rlx(dst->dstPort);
    int proto;
    switch (ld_rlx(dst->cmd)) {
    case kMemberVxlan:
        start -= 8;
        put32(b, start, 0x08000000);   // flags: VNI valid
        put32(b, start + 4, (inst & 0xffffff) << 8);
        start = udp_push(b, start, size, sport, dport);
        proto = kProtoUdp;
        break;
    case kMemberEthUdp:
        start = udp_push(b, start, size, sport, dport);
        proto = kProtoUdp;
        break;
    case kMemberEthIp:
        proto = kProtoEthernet;
        break;
    case kMemberEtherip:
        start -= 2;
        put16(b, start, 0x3000);   // version 3
        proto = kProtoEtherip;
        break;
    case kMemberEoip: {
        int frame = pkt_left(start, size);
        start -= 8;
        put32(b, start, 0x20010000 | kEthEoip);   // GRE with key bit, version 1
        put16(b, start + 4, (uint32_t)frame);
        // the tunnel id is the one field this header keeps little-endian
        b[start + 6] = (unsigned char)inst;
        b[start + 7] = (unsigned char)(inst >> 8);
        proto = kProtoGre;
        break;
    }
    default:
        return pkt_dropWhy(DR_NO_ENCAP);
    }
    uint32_t src[4], dstAddr[4];
    addr_load(src, dst->srcAddr, 4);
    addr_load(dstAddr, dst->dstAddr, 4);
    int ethtyp = 0;
    int pos = outer_push(b, start, size, ld_rlx(dst->ipver), proto, src, dstAddr, &ethtyp);
    send2neigh(ctx, n, pos, size, ethtyp);
    return PKT_DONE;
}

// ------------------------------------------------------------ commands

namespace {

// Token numbers of a member command (0: not given) and what it writes.
struct memberForm {
    int cmd;       // bridge_entry cmd
    int kind;      // tunnel kind of the way back, 0 for none
    int proto;     // IP protocol of the way back
    int local, remote, lport, rport, nexthop, instance, vrf, tport;
};

const memberForm kVxlan = {kMemberVxlan, kTunVxlan, kProtoUdp, 4, 5, 10, 11, 6, 7, 8, 9};
const memberForm kPckoudp = {kMemberEthUdp, kTunEthUdp, kProtoUdp, 4, 5, 6, 7, 8, 0, 9, 10};
const memberForm kEtherip = {kMemberEtherip, kTunEtherip, kProtoEtherip, 4, 5, 0, 0, 6, 0, 7, 8};
const memberForm kEoip = {kMemberEoip, kTunEoip, kProtoGre, 4, 5, 0, 0, 6, 7, 8, 9};
const memberForm kSreth = {kMemberEthIp, kTunEthIp, kProtoEthernet, 4, 5, 0, 0, 6, 0, 7, 8};
// One target address as outer source and destination; nothing comes back
// through a tunnel record.
const memberForm kSrv = {kMemberEthIp, 0, 0, 6, 6, 0, 0, 5, 0, 0, 0};

int tok_int(char **arg, int tok) { return tok ? arg_int(arg[tok]) : 0; }

// Tokens 2 bridge, 3 station MAC, then as the form says.
int member_cmd(char **arg, int del, int family, const memberForm &f) {
    bridge_entry e;
    memset(&e, 0, sizeof e);
    station_read(e, arg);
    e.cmd = f.cmd;
    e.ipver = family == 4 ? 1 : 2;
    e.nexthop = tok_int(arg, f.nexthop);
    arg_addr(arg[f.local], e.srcAddr, family);
    arg_addr(arg[f.remote], e.dstAddr, family);
    e.srcPort = tok_int(arg, f.lport);
    e.dstPort = tok_int(arg, f.rport);
    e.instance = tok_int(arg, f.instance);
    if (del) table_del(&bridge_table, &e);
    else table_add(&bridge_table, &e);
    if (f.kind == 0) return 0;

    // Frames coming back are sent by the remote end to our address.
    tunRec t;
    memset(&t, 0, sizeof t);
    t.srcPort = e.dstPort;
    t.dstPort = e.srcPort;
    memcpy(t.srcAddr, e.dstAddr, sizeof t.srcAddr);
    memcpy(t.dstAddr, e.srcAddr, sizeof t.dstAddr);
    t.proto = f.proto;
    t.cmd = f.kind;
    t.aclport = tok_int(arg, f.tport);
    int vrf = tok_int(arg, f.vrf);
    tunrec_write(family == 4 ? vrf4_init(vrf) : vrf6_init(vrf), family, &t, del);
    return 0;
}

}  // namespace

#define QX_MEMBER_CMDS(word, form)                                                  \
    QX_CMD(word##4) { return member_cmd(arg, del, 4, form); }             \
    QX_CMD(word##6) { return member_cmd(arg, del, 6, form); }

QX_MEMBER_CMDS(bridgevxlan, kVxlan)
QX_MEMBER_CMDS(bridgepckoudp, kPckoudp)
QX_MEMBER_CMDS(bridgeetherip, kEtherip)
QX_MEMBER_CMDS(bridgeeoip, kEoip)
QX_MEMBER_CMDS(bridgesreth, kSreth)
QX_MEMBER_CMDS(bridgesrv, kSrv)

// bridgesrv: bridge, VRF, local IPv6 address; Ethernet frames that follow
// an IPv6 header to that address are switched in the bridge.
QX_CMD(bridgesrv) {
    srv6_sid_write(arg_int(arg[3]), arg[4], kRouteEndDx2, arg_int(arg[2]), del);
    return 0;
}
