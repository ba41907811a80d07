// Bridge domains: the switching every bridged frame goes through, by the
// station records the controller installs (their commands are in
// bridge_cmd.cpp). The data
// plane neither learns nor floods: a frame from or to a station that has
// no record in its bridge goes to the controller, which does both.
#include <cstddef>
#include <cstring>

#include "base/args.h"
#include "base/atomics.h"
#include "base/bytes.h"
#include "base/wire.h"
#include "containers/table.h"
#include "l2/bridge.h"
#include "l2/station.h"
#include "labels/mpls.h"
#include "pipeline/handoff.h"
#include "pipeline/ports.h"
#include "pipeline/steps.h"
#include "routing/ipfam.h"
#include "routing/neighbours.h"
#include "runtime/counters.h"

namespace {

using namespace counters;

// One role's pair of a station (packets at offset op, bytes at ob).
template <unsigned op, unsigned ob>
[[gnu::always_inline]] inline void station_count(int64_t *slots, bridge_entry *r, int64_t len) {
    recHead *h = head_of(r);
    if (__builtin_expect(slots != nullptr && ld_rlx(h->claims) == kStationClaims, 1)) {
        int64_t *base = slots + (long)h->slot * kSlotWords;
        own_add(base[word_of(op)], 1);
        own_add(base[word_of(ob)], len);
        return;
    }
    int64_t *f = reinterpret_cast<int64_t *>(r);
    cnt_pair(r, f[op / 8], f[ob / 8], len);
}

// ------------------------------------------------ bridged IP of a port

// Lengths of IP bridged by a bridge-mode port, and its flow hash: the
// family's header parse, not strict (a bridge passes what it does not
// route). The frame is cut to the IP packet. False: drop.
template <class F>
[[gnu::always_inline]] inline bool bridged_parse(packetContext *ctx, pktState *ps, typename F::info &ip) {
    unsigned char *b = ctx->packetBuf;
    ip.ip = ps->pos + 2;
    if (!F::header(b, QX_HEADROOM + ps->size, ip, false)) return false;
    int end = ip.ip + ip.len;
    // Bytes after the IP packet are neither counted nor sent.
    ps->size = end - QX_HEADROOM;
    // A transport header cut short by the packet's end, or a fragment
    // after the first (which has none), leaves the ports out.
    ctx->hash ^= F::flow_hash(b, ip, end);
    return true;
}

// The port's PMTUD limit, MSS clamp and ingress filter, on a key whose
// every other field reads 0.
template <class F>
[[gnu::noinline]] int bridged_steps(packetContext *ctx, pktState *ps, port2vrf_entry *rec) {
    typename F::info ip;
    memset(&ip, 0, sizeof ip);
    if (!bridged_parse<F>(ctx, ps, ip)) return pkt_dropWhy(DR_BAD_HEADER);
    F::key_fast(ctx->packetBuf, ip.ip + ip.len, ip, false);
    int mtu = ld_rlx(rec->*F::pmtudIn);
    if (mtu > 0 && ip_judged_len(ctx->packetBuf, ip, ctx->gsoSize) > mtu) return pkt_puntWhy(DR_MTU_EXCEEDED);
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
[[gnu::always_inline]] inline int station_out(packetContext *ctx, pktState *ps, bridge_entry *dst, int ethtyp) {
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

namespace {

// The switching itself, for a frame whose ethertype ethtyp stands at
// ps->pos inside the frame.
[[gnu::always_inline]] inline int bridge_switch(packetContext *ctx, pktState *ps, int bridge, int ethtyp) {
    // The source record only counts; whatever it says about the way to the
    // station does not matter here.
    const unsigned char *mac = ctx->headerBuf;
    stationKey sk = station_of(bridge, mac + 6), dk = station_of(bridge, mac);
    bridge_entry *src, *dst;
    table_get3two(&bridge_table, sk.w01, sk.w2, dk.w01, dk.w2, src, dst);
    if (src == nullptr) {
        ctx->hash ^= sk.flow;
        return station_unknown(ctx);
    }
    ctx->hash ^= sk.flow ^ dk.flow;
    int64_t *slots = self.slots;
    int64_t len = ps->size;
    station_count<kSrcP, kSrcB>(slots, src, len);
    if (dst == nullptr) return station_unknown(ctx);
    station_count<kDstP, kDstB>(slots, dst, len);
    return station_out(ctx, ps, dst, ethtyp);
}

}  // namespace

int bridge_port(packetContext *ctx, pktState *ps, port2vrf_entry *rec, int bridge, int ethtyp) {
    // A bridge-mode port's own frames are checked like any IP the port
    // takes in.
    if (ethtyp == kEthIpv4) QX_STEP(bridged_ip<ip4Fam>(ctx, ps, rec));
    else if (ethtyp == kEthIpv6) QX_STEP(bridged_ip<ip6Fam>(ctx, ps, rec));
    return bridge_switch(ctx, ps, bridge, ethtyp);
}

int bridge_rx(packetContext *ctx, pktState *ps, int bridge, bool portFrame) {
    if (ps->pos < 0 || ps->pos + 2 > QX_HEADROOM + ps->size) return pkt_dropWhy(DR_SHORT_FRAME);
    int ethtyp = (int)get16(ctx->packetBuf, ps->pos);
    if (portFrame && ps->rec != nullptr) return bridge_port(ctx, ps, ps->rec, bridge, ethtyp);
    return bridge_switch(ctx, ps, bridge, ethtyp);
}
