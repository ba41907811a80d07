// Bridge domains: the station records the controller installs, their
// commands, and the switching every bridged frame goes through. The data
// plane neither learns nor floods: a frame from or to a station that has
// no record in its bridge goes to the controller, which does both.
#include <cstring>

#include "containers/table.h"
#include "control/commands.h"
#include "l2/bridge.h"
#include "labels/mpls.h"
#include "pipeline/ports.h"
#include "policy/steps.h"
#include "routing/ipfam.h"
#include "routing/neighbours.h"
#include "routing/tunnel.h"
#include "runtime/atomics.h"
#include "runtime/bytes.h"
#include "runtime/counters.h"
#include "runtime/wire.h"

namespace {


// How a station is reached (bridge_entry cmd).
enum : int {
    kStationPort = 1,
    kStationVpls = 2,
    kStationRouted = 3,
    kStationTunnelFirst = 4,   // 4 to 8: tunnel members
    kStationTunnelLast = 8,
};

// A station's key: the bridge, then the MAC's bytes 2 to 5 and its bytes
// 0 and 1, each read big-endian (00:11:22:33:44:55 is 0x22334455, 0x11).
void station_key(int32_t *key, int bridge, const unsigned char *mac) {
    key[0] = bridge;
    key[1] = (int32_t)get32(mac, 2);
    key[2] = (int32_t)get16(mac, 0);
}

// Both lookups feed the flow hash with the MAC's key words. The key is
// station_key's, built in registers straight from the frame.
[[gnu::always_inline]] inline bridge_entry *station_find(packetContext *ctx, int bridge, const unsigned char *mac) {
    uint32_t hi = get32(mac, 2), lo = get16(mac, 0);
    ctx->hash ^= hi ^ lo;
    return table_get3<bridge_entry>(&bridge_table, (uint32_t)bridge | (uint64_t)hi << 32, lo);
}

// ------------------------------------------------ bridged IP of a port

// Lengths and ports of IP bridged by a bridge-mode port, and its flow
// hash: the family's header parse and key, not strict (a bridge passes
// what it does not route). The frame is cut to the IP packet. False: drop.
template <class F>
[[gnu::always_inline]] inline bool bridged_parse(packetContext *ctx, pktState *ps, typename F::info &ip) {
    unsigned char *b = ctx->packetBuf;
    ip.ip = ps->pos + 2;
    if (!F::header(b, QX_HEADROOM + ps->size, ip, false)) return false;
    int end = ip.ip + ip.len;
    // Bytes after the IP packet are neither counted nor sent.
    ps->size = end - QX_HEADROOM;
    ip.bytes = ps->size;
    // A transport header cut short by the packet's end, or a fragment
    // after the first (which has none), leaves the ports 0.
    F::key_fast(b, end, ip, false);
    ctx->hash ^= F::hash(b, ip);
    return true;
}

// The port's PMTUD limit, MSS clamp and ingress filter, on a key whose
// every other field reads 0.
template <class F>
[[gnu::noinline]] int bridged_steps(packetContext *ctx, pktState *ps, port2vrf_entry *rec) {
    typename F::info ip;
    memset(&ip, 0, sizeof ip);
    if (!bridged_parse<F>(ctx, ps, ip)) return pkt_dropWhy(DR_BAD_HEADER);
    int mtu = ld_rlx(rec->*F::pmtudIn);
    if (mtu > 0 && ip.len > mtu) return pkt_puntWhy(DR_MTU_EXCEEDED);
    F::src_addr(ctx->packetBuf, ip, ip.key, ip.key);
    F::tos_flow(ctx->packetBuf, ip.key, ip.ip);
    ip.key.sgt = ctx->sgt;
    QX_STEP(mss_step(ctx->packetBuf, ip.ip + ip.len, ip, ld_rlx(rec->*F::tcpmssIn)));
    if (table_ready(&(rec->*F::inacl))) return acl_bridge(ctx, ps, rec, &ip);
    return PKT_CONT;
}

// The checks of IP bridged by a bridge-mode port. PKT_CONT: switch it.
template <class F>
int bridged_ip(packetContext *ctx, pktState *ps, port2vrf_entry *rec) {
    if (__builtin_expect((ps->feat >> F::shift) & (kFtPmtudIn | kFtMssIn | kFtAclIn), 0))
        return bridged_steps<F>(ctx, ps, rec);
    typename F::info ip;
    return bridged_parse<F>(ctx, ps, ip) ? PKT_CONT : pkt_dropWhy(DR_BAD_HEADER);
}

// An unknown station goes to the controller at once. The MAC pair the
// bridge looked up goes over the frame's own, so that a frame delivered by
// a pseudowire or tunnel reaches the controller as the Ethernet frame it
// must learn from, not with the carrier's addresses.
int station_unknown(packetContext *ctx) {
    memmove(ctx->packetBuf + QX_HEADROOM, ctx->headerBuf, 12);
    return PKT_PUNT;
}

// The frame toward a known station; q is its ethertype position.
int station_out(packetContext *ctx, pktState *ps, bridge_entry *dst, int ethtyp) {
    unsigned char *b = ctx->packetBuf;
    int q = ps->pos;
    int cmd = ld_rlx(dst->cmd);
    if (cmd == kStationPort) {
        subif_out(ctx, ld_rlx(dst->port), q, ps->size, ethtyp);
        return PKT_DONE;
    }
    if (cmd < kStationPort || cmd > kStationTunnelLast) return pkt_dropWhy(DR_NO_STATION);
    // The other kinds carry the whole Ethernet frame: its header is
    // re-created in the head room in front of the ethertype.
    memcpy(b + q - 12, ctx->headerBuf, 12);
    if (cmd >= kStationTunnelFirst) return bridge_tunnel_out(ctx, ps, dst);
    neigh_entry *n = neigh_find(ld_rlx(dst->nexthop));
    if (n == nullptr) return pkt_dropWhy(DR_NO_NEIGHBOUR);
    int pos;
    if (cmd == kStationVpls) {
        // pseudowire label at the bottom, transport label on top, both TTL
        // 255 and traffic class 0; no control word
        put32(b, q - 16, mpls_word(ld_rlx(dst->label2), true, 255));
        put32(b, q - 20, mpls_word(ld_rlx(dst->label1), false, 255));
        pos = q - 22;
        ethtyp = kEthMpls;
    } else {
        // routed MAC: the neighbour's encapsulation carries the frame
        pos = q - 14;
        ethtyp = kEthTeb;
    }
    put16(b, pos, (uint32_t)ethtyp);
    neigh_out(ctx, n, pos, ps->size, ethtyp);
    return PKT_DONE;
}

}  // namespace

int bridge_rx(packetContext *ctx, pktState *ps, int bridge, bool portFrame) {
    if (ps->pos < 0 || ps->pos + 2 > QX_HEADROOM + ps->size) return pkt_dropWhy(DR_SHORT_FRAME);
    int ethtyp = (int)get16(ctx->packetBuf, ps->pos);
    // Only a bridge-mode port's own frames are checked like any IP the port
    // takes in.
    port2vrf_entry *rec = ps->rec;
    if (portFrame && rec != nullptr) {
        if (ethtyp == kEthIpv4) QX_STEP(bridged_ip<ip4Fam>(ctx, ps, rec));
        else if (ethtyp == kEthIpv6) QX_STEP(bridged_ip<ip6Fam>(ctx, ps, rec));
    }
    const unsigned char *mac = ctx->headerBuf;
    // The source record only counts; whatever it says about the way to the
    // station does not matter here.
    bridge_entry *src = station_find(ctx, bridge, mac + 6);
    if (src == nullptr) return station_unknown(ctx);
    cnt_pair(src, src->srcPackets, src->srcBytes, ps->size);
    bridge_entry *dst = station_find(ctx, bridge, mac);
    if (dst == nullptr) return station_unknown(ctx);
    cnt_pair(dst, dst->dstPackets, dst->dstBytes, ps->size);
    return station_out(ctx, ps, dst, ethtyp);
}

// ---- commands ----

// Tokens 2 and 3 of every station command: bridge and MAC.
void station_read(bridge_entry &r, char **arg) {
    unsigned char mac[6] = {0, 0, 0, 0, 0, 0};
    str2mac(mac, arg[3]);
    int32_t key[3];
    station_key(key, arg_int(arg[2]), mac);
    r.bridge = key[0];
    r.mac[0] = (uint32_t)key[1];
    r.mac[1] = (uint32_t)key[2];
}

namespace {

// Add overwrites the station whole (counters restart); del removes the
// station whatever it was.
int station_write(bridge_entry &r, int del) {
    if (del) table_del(&bridge_table, &r);
    else table_add(&bridge_table, &r);
    return 0;
}

}  // namespace

QX_CMD(bridgemac) {
    bridge_entry r;
    memset(&r, 0, sizeof r);
    station_read(r, arg);
    r.cmd = kStationPort;
    r.port = arg_int(arg[4]);
    return station_write(r, del);
}

QX_CMD(routedmac) {
    bridge_entry r;
    memset(&r, 0, sizeof r);
    station_read(r, arg);
    r.cmd = kStationRouted;
    r.nexthop = arg_int(arg[4]);
    return station_write(r, del);
}

// bridgevpls <bridge> <mac> <not read> <nexthop> <transport label> <pseudowire label>
QX_CMD(bridgevpls) {
    bridge_entry r;
    memset(&r, 0, sizeof r);
    station_read(r, arg);
    r.cmd = kStationVpls;
    r.nexthop = arg_int(arg[5]);
    r.label1 = arg_int(arg[6]);
    r.label2 = arg_int(arg[7]);
    return station_write(r, del);
}

// bridgelabel <bridge> <label>: the pseudowire label whose inner frames are
// switched in the bridge.
QX_CMD(bridgelabel) {
    mpls_entry r;
    memset(&r, 0, sizeof r);
    r.label = arg_int(arg[3]);
    r.cmd = kLabPwBridge;
    r.port = arg_int(arg[2]);
    mpls_write(&r, del);
    return 0;
}
