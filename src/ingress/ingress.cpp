// Ingress: the entry of the data path. Frames from the controller leave
// at once through the port their header names; every other frame runs the
// layer loop, one pass per layer: the receiving (logical) port's record
// with its policer, security group tag, mirror and mode, then the dispatch
// on the ethertype. A step that consumes a layer (a VLAN tag here, PPPoE,
// tunnels and labels in their own files) names the new port and ethertype
// position and the loop runs again.
#include <cstring>

#include "base/atomics.h"
#include "base/bytes.h"
#include "base/wire.h"
#include "l2/bridge.h"
#include "l2/pppoe.h"
#include "labels/mpls.h"
#include "labels/nsh.h"
#include "labels/polka.h"
#include "pipeline/handoff.h"
#include "pipeline/ports.h"
#include "pipeline/steps.h"
#include "routing/forward.h"
#include "routing/neighbours.h"
#include "runtime/counters.h"
#include "runtime/quiesce.h"

// The outermost ethertype of a received frame, after the MAC pair.
static const int kFirstPos = QX_HEADROOM + 12;
// Positions a dispatch may see: enough head room in front for any header
// a feature writes, and at most 498 bytes of consumed headers.
static const int kMinPos = kPktMinPos;
static const int kMaxPos = kPktMaxPos;

// Frames from the controller: port header, MAC pair, ethertype, payload.
// They go out as they are, with no port record, policer or tag of ours.
static void cpu_send(packetContext *ctx, pktState *ps) {
    unsigned char *buf = ctx->packetBuf;
    const int f = QX_HEADROOM;
    if (!frame_has(ps, f, 18)) {
        pkt_finish(ctx, ps, pkt_dropWhy(DR_SHORT_FRAME));
        return;
    }
    ctx->hash = get32(buf, f + 4) ^ get32(buf, f + 8) ^ get32(buf, f + 12);
    ctx->sgt = -1;
    memcpy(ctx->headerBuf, buf + f + 4, 12);
    send2subif(ctx, (int)get32(buf, f), f + 16, ps->size, (int)get16(buf, f + 16));
}

static void cpu_rx(packetContext *ctx, pktState *ps) {
    QX_TRACE(trace_open(ps->port, ps->size));
    cpu_send(ctx, ps);
    trace_end();
}

// The mirror counts every frame; the one whose count before this frame is
// a multiple of the interval is copied. An interval of 0 (a count modulo
// nothing) mirrors every frame, as 1 does: the port asked for mirroring,
// and only monitorPort -1 switches it off.
static bool mirror_due(port2vrf_entry *rec) {
    uint32_t seen = (uint32_t)ld_rlx(rec->monitorCount);
    st_rlx(rec->monitorCount, (int32_t)(seen + 1));
    int iv = ld_rlx(rec->monitorInterval);
    uint32_t every = iv < 0 ? 0u - (uint32_t)iv : (uint32_t)iv;
    return every <= 1 || seen % every == 0;
}

// Copy the frame from the current layer on (at most monitorTruncate bytes)
// out of the mirror port to, as the caller read it, in a derived context so
// the frame stays intact. False when no derived context can be had.
static bool mirror_copy(packetContext *ctx, pktState *ps, port2vrf_entry *rec, int to, int ethtyp) {
    packetContext child;
    if (shiftContext(&child, ctx) != 0) return false;
    int n = pkt_left(ps->pos, ps->size);
    int most = ld_rlx(rec->monitorTruncate);
    if (n > most) n = most;
    if (n < 0) n = 0;
    // A layer in the head room could make the rest longer than a buffer
    // holds from offset 512 on.
    if (n > QX_MAX_FRAME) n = QX_MAX_FRAME;
    memcpy(child.packetBuf + QX_HEADROOM, ctx->packetBuf + ps->pos, n);
    memcpy(ctx->headerBuf, ctx->packetBuf + QX_HEADROOM, 12);
    send2subif(&child, to, QX_HEADROOM, n, ethtyp);
    unshiftContext(&child, ctx);
    return true;
}

// Cross-connect: the received frame, MAC pair included, becomes the
// payload of a two-label Ethernet pseudowire toward connNexthop.
static int xconnect_out(packetContext *ctx, pktState *ps, port2vrf_entry *rec) {
    neigh_entry *n = neigh_find(ld_rlx(rec->connNexthop));
    if (n == nullptr) return pkt_dropWhy(DR_NO_NEIGHBOUR);
    unsigned char *buf = ctx->packetBuf;
    int p = ps->pos;
    // We are about to rewrite the head room in front of the frame; the MAC
    // pair moves up against the current layer (tags and SGT header that
    // were consumed are left out of the pseudowire).
    memmove(buf + p - 12, buf + QX_HEADROOM, 12);
    put32(buf, p - 16, mpls_word(ld_rlx(rec->connArg2), true, 255));
    put32(buf, p - 20, mpls_word(ld_rlx(rec->connArg1), false, 255));
    put16(buf, p - 22, kEthMpls);
    send2neigh(ctx, n, p - 22, ps->size, kEthMpls);
    return PKT_DONE;
}

// The connect modes; PKT_CONT sends the frame on to the dispatch.
[[gnu::noinline]] static int port_connect(packetContext *ctx, pktState *ps, port2vrf_entry *rec, int mode, int ethtyp) {
    unsigned char *buf = ctx->packetBuf;
    switch (mode) {
        case kModeXconnect: return xconnect_out(ctx, ps, rec);
        case kModeLoconnIfc:
            memcpy(ctx->headerBuf, buf + QX_HEADROOM, 12);
            send2subif(ctx, ld_rlx(rec->connArg1), ps->pos, ps->size, ethtyp);
            return PKT_DONE;
        case kModeLoconnNei: {
            neigh_entry *n = neigh_find(ld_rlx(rec->connArg1));
            if (n == nullptr) return pkt_dropWhy(DR_NO_NEIGHBOUR);
            send2neigh(ctx, n, ps->pos, ps->size, ethtyp);
            return PKT_DONE;
        }
        case kModeNsh: return nsh_connect(ctx, ps);
        default: return PKT_CONT;
    }
}

// The options of a port that has a record, in order: ingress policer, SGT
// header, SGT override, mirror. PKT_CONT: go on to the mode with *ethtyp
// (the SGT header may have been consumed).
[[gnu::noinline]] static int port_options(packetContext *ctx, pktState *ps, port2vrf_entry *rec, int *ethtyp) {
    unsigned char *buf = ctx->packetBuf;
    int rate = ld_rlx(rec->ratein);
    if (rate != 0 && !policer_take(0, kMeterPortIn, rate, pkt_left(ps->pos + 2, ps->size)))
        return pkt_dropWhy(DR_POLICER);
    if (ld_rlx(rec->sgtTag) != 0) {
        // 8909, version 1, length 1, option type 0001, tag, inner ethertype
        if (*ethtyp != kEthSgt || !frame_has(ps, ps->pos + 2, 8)) return pkt_dropWhy(DR_BAD_SGT);
        if (get32(buf, ps->pos + 2) != 0x01010001) return pkt_dropWhy(DR_BAD_SGT);
        ctx->sgt = (int32_t)get16(buf, ps->pos + 6);
        *ethtyp = (int)get16(buf, ps->pos + 8);
        ps->pos += 8;
    }
    int set = ld_rlx(rec->sgtSet);
    if (set >= 0) ctx->sgt = set;
    // Read once: the port that decides the copy is the port it goes to.
    int mirror = ld_rlx(rec->monitorPort);
    if (mirror >= 0 && mirror_due(rec) && !mirror_copy(ctx, ps, rec, mirror, *ethtyp)) return pkt_dropWhy(DR_NO_BUFFER);
    return PKT_CONT;
}

// The mode the dispatch sees for a port without a record.
static const int kNoRecord = -1;

// The steps of a port that has a record: its options when it has any,
// then its mode, read once into *mode for the dispatch. Only the Slow
// variant (the port's word names an option or the trace) has options to
// run and a trace hook.
template <bool Slow>
[[gnu::always_inline]] static inline int port_steps(packetContext *ctx, pktState *ps, port2vrf_entry *rec, int *ethtyp,
                                                    int *modeOut) {
    if (Slow && (ps->feat & kFtPortSteps)) {
        int v = port_options(ctx, ps, rec, ethtyp);
        if (v != PKT_CONT) return v;
    }
    int mode = ld_rlx(rec->cmd);
    *modeOut = mode;
    if (__builtin_expect(mode == kModeVrf || mode == kModeNone, 1)) return PKT_CONT;
    if (mode == kModeBridge) {
        memcpy(ctx->headerBuf, ctx->packetBuf + QX_HEADROOM, 12);
        // Ethernet in Ethernet is unwrapped by the dispatch first.
        if (*ethtyp == kEthTeb) return PKT_CONT;
        int bridge = ld_rlx(rec->bridge);
        if (Slow) QX_TRACE(trace_bridge(bridge));
        return bridge_port(ctx, ps, rec, bridge, *ethtyp);
    }
    return port_connect(ctx, ps, rec, mode, *ethtyp);
}

// Ethernet in Ethernet on a bridged port: the inner frame is switched.
static int teb_rx(packetContext *ctx, pktState *ps, port2vrf_entry *rec) {
    if (rec == nullptr || ld_rlx(rec->cmd) != kModeBridge) return pkt_dropWhy(DR_PORT_MODE);
    // inner MAC pair and ethertype
    if (!frame_has(ps, ps->pos + 2, 14)) return pkt_dropWhy(DR_SHORT_FRAME);
    memcpy(ctx->headerBuf, ctx->packetBuf + ps->pos + 2, 12);
    ps->pos += 14;
    int bridge = ld_rlx(rec->bridge);
    QX_TRACE(trace_bridge(bridge));
    return bridge_rx(ctx, ps, bridge, false);
}

// One row per ethertype. A row's counter pair is added where the row says
// the frame was taken: for IP, MPLS and NSH only when the frame is passed
// on, for the others whenever the ethertype matched. mode: the port's mode
// as its record said it for this layer, or kNoRecord.
[[gnu::always_inline]] static inline int dispatch(packetContext *ctx, pktState *ps, int ethtyp, int mode) {
    const portCnt &st = ps->cnt;
    port2vrf_entry *rec = ps->rec;
    int len = ps->len;
    // Routed IP first, ahead of the table of every other type.
    if (__builtin_expect(ethtyp == kEthIpv4, 1)) {
        if (mode != kModeVrf) return pkt_dropWhy(DR_PORT_MODE);
        port_pair(st, st->ipv4Packets, st->ipv4Bytes, len);
        return route4_port_rx(ctx, ps, ld_rlx(rec->vrf));
    }
    if (__builtin_expect(ethtyp == kEthIpv6, 1)) {
        if (mode != kModeVrf) return pkt_dropWhy(DR_PORT_MODE);
        port_pair(st, st->ipv6Packets, st->ipv6Bytes, len);
        return route6_port_rx(ctx, ps, ld_rlx(rec->vrf));
    }
    switch (ethtyp) {
        case kEthVlan: port_pair(st, st->vlanPackets, st->vlanBytes, len); return vlan_rx(ctx, ps);
        case kEthTeb: port_pair(st, st->tebPackets, st->tebBytes, len); return teb_rx(ctx, ps, rec);
        case kEthPolka:
            port_pair(st, st->polkaPackets, st->polkaBytes, len);
            if (rec == nullptr) return pkt_dropWhy(DR_NO_PORT);
            return polka_rx(ctx, ps);
        case kEthMpls:
            if (rec == nullptr || ld_rlx(rec->mplspack) == 0) return pkt_dropWhy(DR_PORT_MODE);
            port_pair(st, st->mplsPackets, st->mplsBytes, len);
            return mpls_rxInline(ctx, ps);
        case kEthPppoeSess: port_pair(st, st->pppoePackets, st->pppoeBytes, len); return pppoe_rx(ctx, ps);
        case kEthNsh:
            if (rec == nullptr || ld_rlx(rec->nshpack) == 0) return pkt_dropWhy(DR_PORT_MODE);
            port_pair(st, st->nshPackets, st->nshBytes, len);
            return nsh_rx(ctx, ps);
        case kEthArp:
        case kEthSlow:
        case kEthPppoeDisc:
        case kEthLldp:
        case kEthMacsec: return PKT_PUNT;
        default:
            // Unknown types are exceptions and spend the punt budget; 802.3
            // length frames carry control protocols and always go up.
            return ethtyp < kEthLenMax ? PKT_PUNT : pkt_puntWhy(DR_UNKNOWN_ETHERTYPE);
    }
}

// A header ended on this port and what it carried is dispatched again.
[[gnu::noinline]] static int dispatch_pass(packetContext *ctx, pktState *ps) {
    if (ps->pos < kMinPos || ps->pos > kMaxPos || !frame_has(ps, ps->pos, 2)) return pkt_dropWhy(DR_SHORT_FRAME);
    QX_TRACE(trace_dispatch((int)get16(ctx->packetBuf, ps->pos)));
    port2vrf_entry *rec = ps->rec;
    return dispatch(ctx, ps, (int)get16(ctx->packetBuf, ps->pos), rec != nullptr ? ld_rlx(rec->cmd) : kNoRecord);
}

// The rest of a layer pass once the port's view is in ps: its record's
// steps, then the dispatch. The Slow variant runs the port's options and
// has the trace's hook; the fast one is taken when the port's word names
// neither. The first pass of a received frame starts at kFirstPos, inside
// the bounds: only the port's options (the SGT header they consume) can
// move it there.
template <bool First, bool Slow>
[[gnu::always_inline]] static inline int layer_steps(packetContext *ctx, pktState *ps, int ethtyp) {
    if (Slow && !First) QX_TRACE(trace_layer(ps->port, ethtyp, -1));
    port2vrf_entry *rec = ps->rec;
    int mode = kNoRecord;
    if (rec != nullptr) {
        int v = port_steps<Slow>(ctx, ps, rec, &ethtyp, &mode);
        if (v != PKT_CONT) return v;
    }
    if ((!First || Slow) && (ps->pos < kMinPos || ps->pos > kMaxPos)) return pkt_dropWhy(DR_BAD_HEADER);
    return dispatch(ctx, ps, ethtyp, mode);
}

template <bool First>
[[gnu::noinline]] static int layer_slow(packetContext *ctx, pktState *ps, int ethtyp) {
    return layer_steps<First, true>(ctx, ps, ethtyp);
}

[[gnu::noinline]] static void frame_complete(packetContext *ctx, pktState *ps, int from, int v);

// A received frame whose port's word says the trace is armed: the whole
// frame runs here, between the trace's first step, which opens it (when
// the trace is still on), and its end.
[[gnu::noinline, gnu::cold]] static int frame_traced(packetContext *ctx, pktState *ps, int ethtyp) {
    trace_layer(ps->port, ethtyp, ps->len);
    int from = ps->pos;
    int v = layer_steps<true, true>(ctx, ps, ethtyp);
    if (v != PKT_DONE) frame_complete(ctx, ps, from, v);
    trace_close();
    return PKT_DONE;
}

// A received frame too short for its first ethertype.
[[gnu::noinline, gnu::cold]] static int frame_short(packetContext *ctx, pktState *ps) {
    ps->rec = nullptr;
    ps->feat = kFtAll;
    QX_TRACE(trace_open(ps->port, ps->len));
    pkt_finish(ctx, ps, pkt_dropWhy(DR_SHORT_FRAME));
    trace_end();
    return PKT_DONE;
}

// One pass of the layer loop.
template <bool First = false>
[[gnu::always_inline]] static inline int layer_pass(packetContext *ctx, pktState *ps) {
    // Frames too short for their ethertype are dropped; a position without
    // head room in front would let the mode steps write outside the buffer.
    if (ps->pos < kMinPos || !frame_has(ps, ps->pos, 2))
        return First ? frame_short(ctx, ps) : pkt_dropWhy(DR_SHORT_FRAME);
    int ethtyp = (int)get16(ctx->packetBuf, ps->pos);
    portView pv = port_view(ps->port);
    ps->rec = pv.rec;
    ps->feat = pv.feat;
    if (__builtin_expect(pv.feat & (kFtPortSteps | kFtTrace), 0)) {
        if (First && (pv.feat & kFtTrace)) return frame_traced(ctx, ps, ethtyp);
        return layer_slow<First>(ctx, ps, ethtyp);
    }
    return layer_steps<First, false>(ctx, ps, ethtyp);
}

// A layer that is consumed moves the position forward, and the position
// bounds end such a chain by themselves: a frame may carry up to 498 bytes
// of headers (124 stacked tags) and must not be cut short of that by a
// count of passes. A pass that does not move
// the position forward is another matter: a port mode that wraps the frame
// in a new header moves it back, and the controller can chain such a port
// to a record that unwraps the frame onto the same port again (an NSH
// connect port whose own path ends here with Ethernet inside), which would
// spin forever. No real frame needs more than a few such passes; after
// this many the frame is dropped.
static const int kMaxRewinds = 32;

// The passes after the first, for frames with more than one layer.
[[gnu::noinline]] static int layers_more(packetContext *ctx, pktState *ps, int from, int v) {
    for (int rewinds = 0; v == PKT_RELOOP || v == PKT_DISPATCH;) {
        if (ps->pos <= from && ++rewinds == kMaxRewinds) {
            v = pkt_dropWhy(DR_BAD_HEADER);
            break;
        }
        from = ps->pos;
        v = v == PKT_RELOOP ? layer_pass(ctx, ps) : dispatch_pass(ctx, ps);
    }
    return v;
}

// What the first pass answered when the frame is not done yet: the passes
// after it, then the verdict carried out.
[[gnu::noinline]] static void frame_complete(packetContext *ctx, pktState *ps, int from, int v) {
    if (v == PKT_RELOOP || v == PKT_DISPATCH) v = layers_more(ctx, ps, from, v);
    if (v != PKT_DONE) pkt_finish(ctx, ps, v);
}

template <bool First>
[[gnu::always_inline]] static inline void layers_run(packetContext *ctx, pktState *ps) {
    int from = ps->pos;
    int v = layer_pass<First>(ctx, ps);
    if (__builtin_expect(v != PKT_DONE, 0)) frame_complete(ctx, ps, from, v);
}

extern "C" QX_API void processDataPacket(packetContext *ctx, int len, int port) {
    readerSection section;
    portCnt st = port_rx(ctx->stat, port, len);
    // The port's record and word come with the first layer; the ways that
    // end before it have none.
    pktState ps;
    ps.port = port;
    ps.pos = kFirstPos;
    ps.size = len;
    ps.len = len;
    ps.cnt = st;
    // A length the buffer cannot hold is the host's fault; never act on it.
    if (len < 0 || len > QX_MAX_FRAME) {
        ps.rec = nullptr;
        ps.feat = kFtAll;
        QX_TRACE(trace_open(port, len));
        pkt_finish(ctx, &ps, pkt_dropWhy(DR_SHORT_FRAME));
        trace_end();
        return;
    }
    if (port == cpuPort) {
        ps.rec = nullptr;
        ps.feat = kFtAll;
        cpu_rx(ctx, &ps);
        return;
    }
    ctx->hash = 0;
    ctx->sgt = 0;
    layers_run<true>(ctx, &ps);
}
