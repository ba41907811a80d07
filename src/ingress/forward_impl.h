// IPv4 and IPv6 forwarding: one ladder for both families. Each family
// supplies its traits (ipfam.h: header parse, packet key, hash, the names
// of its port settings) with its lookups and TTL rewrite (ipv4.cpp,
// ipv6.cpp); everything else is written once here.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstring>

#include "base/atomics.h"
#include "base/bytes.h"
#include "base/checksum.h"
#include "base/wire.h"
#include "containers/table.h"
#include "containers/tree.h"
#include "pipeline/handoff.h"
#include "pipeline/ports.h"
#include "pipeline/steps.h"
#include "policy/acl.h"
#include "routing/forward.h"
#include "routing/ipfam.h"
#include "routing/neighbours.h"
#include "routing/nhgroup.h"
#include "routing/tunnel.h"
#include "routing/vrf.h"
#include "runtime/counters.h"

// The sampled copy of a routed packet to the controller. PKT_CONT when
// the packet goes on (copy sent or lost), else the packet's verdict.
int route_sample(packetContext *ctx, pktState *ps, int ip, int ethtyp);

// One label (label1, bottom of stack) or two (label2 at the bottom,
// label1 above it) in front of the IP header at ip, sent as MPLS.
inline int push_labels(packetContext *ctx, pktState *ps, int ip, int nexthop, int count, int label1, int label2,
                       int ttl) {
    neigh_entry *nb = neigh_find(nexthop);
    if (nb == nullptr) return pkt_dropWhy(DR_NO_NEIGHBOUR);
    unsigned char *b = ctx->packetBuf;
    int pos = ip - 4;
    if (count == 2) {
        put32(b, pos, mpls_word(label2, true, ttl));
        pos -= 4;
        put32(b, pos, mpls_word(label1, false, ttl));
    } else {
        put32(b, pos, mpls_word(label1, true, ttl));
    }
    put16(b, pos - 2, kEthMpls);
    neigh_out(ctx, nb, pos - 2, ps->size, kEthMpls);
    return PKT_DONE;
}

// Settings of a receiving port that has no record: all off.
extern port2vrf_entry route_noPort;

// The receiving port's record, and in *feat the steps it configures (every
// step when that is not known for this record).
inline port2vrf_entry *route_inport(pktState *ps, uint64_t *feat) {
    if (ps->rec != nullptr) {
        *feat = ps->feat;
        return ps->rec;
    }
    *feat = kFtAll;
    port2vrf_entry *r = port_record(ps->port);
    return r != nullptr ? r : &route_noPort;
}

// Every step below comes in two halves: the test of its portFeature bit,
// inline on the way of every packet, and the step itself, out of line and
// taken only when the bit is set. F::shift moves the family's bits into
// place; the bits of the family-independent steps are never shifted.
template <class F>
struct route_ladder {
    using info = typename F::info;
    using route = typename F::route;

    // Source check (verify4/verify6: 0 or below off, kVerifyLoose, above it
    // strict): loose asks for any route but a drop route, strict also that
    // the route's next hop sits on the receiving port.
    static constexpr int kVerifyLoose = 1;
    static int source_check(pktState *ps, vrf2rib_entry *vrf, port2vrf_entry *in, info &ip) {
        int mode = ld_rlx(in->*F::verify);
        if (mode <= 0) return PKT_CONT;
        route *rt = F::lookup(vrf, ip.key, true);
        if (rt == nullptr) return pkt_puntWhy(DR_RPF_FAIL);
        cnt_pair(rt, rt->srcPackets, rt->srcBytes, ip.bytes);
        int cmd = ld_rlx(rt->cmd);
        if (cmd == kRouteDrop) return pkt_dropWhy(DR_RPF_FAIL);
        if (mode == kVerifyLoose) return PKT_CONT;
        // Through a group: any member may be the way back.
        if (cmd == kRouteGroup)
            return nhgroup_on_port(ld_rlx(rt->nexthop), ps->port) ? PKT_CONT : pkt_puntWhy(DR_RPF_FAIL);
        neigh_entry *nb = neigh_find(ld_rlx(rt->nexthop));
        if (nb == nullptr || ld_rlx(nb->aclport) != ps->port) return pkt_puntWhy(DR_RPF_FAIL);
        return PKT_CONT;
    }

    // The list steps read the whole packet key; the forwarding itself
    // needs only addresses, protocol and ports. A step that may modify the
    // key (NAT) runs after the key is complete and keeps it so.
    // Every field the fast key leaves alone reads 0, as in a rule; those it
    // filled stay where they are, so that no copy of the key is made.
    static void key_complete(const unsigned char *b, int sgt, info &ip) {
        if (ip.keyFull) return;
        auto &k = ip.key;
        using K = typename F::key;
        static_assert(offsetof(K, sgtMask) + sizeof k.sgtMask == sizeof(K), "every field below");
        k.seq = k.act = 0;
        k.packets = k.bytes = 0;
        k.actMode = k.actVrf = k.actTarget = k.actLabel = 0;
        memset(&k.srcMask, 0, sizeof k.srcMask);
        memset(&k.dstMask, 0, sizeof k.dstMask);
        k.protoMask = k.srcPortMask = k.dstPortMask = k.tosMask = k.flowMask = k.sgtMask = 0;
        F::src_addr(b, ip, k, k);
        F::tos_flow(b, k, ip.ip);
        k.sgt = sgt;
        ip.keyFull = 1;
    }

    // The receiving side's steps after the packet key, in their order.
    [[gnu::always_inline]] static int ingress_steps(packetContext *ctx, pktState *ps, vrf2rib_entry *vrf,
                                                    port2vrf_entry *in, info &ip, uint64_t f) {
        unsigned char *b = ctx->packetBuf;
        int end = ip.ip + ip.len;
        key_complete(b, ctx->sgt, ip);
        // The steps on either side of the filter are tested as a group
        // first: a port with a filter alone passes each group in one test.
        if (f & (kFtMssIn | kFtVerify)) {
            if (f & kFtMssIn) QX_STEP(mss_step(b, end, ip, ld_rlx(in->*F::tcpmssIn)));
            if (f & kFtVerify) QX_STEP(source_check(ps, vrf, in, ip));
        }
        if (f & kFtAclIn) QX_STEP(acl_routedIn(ps, in, &ip));
        if (f & (kFtQosIn | kFtFlowspec | kFtNat)) {
            if (f & kFtQosIn) QX_STEP(qos_in(ctx, ps, in, &ip));
            if ((f & kFtFlowspec) && ld_rlx(in->*F::flowdis) <= 0) QX_STEP(flowspec_step(ctx, ps, vrf, &ip));
            if ((f & kFtNat) && !ip.frag && table_ready(&vrf->natacl)) QX_STEP(nat_step(ctx, ps, vrf, &ip));
        }
        return PKT_CONT;
    }

    // Pushed labels and PolKA headers carry the new TTL, or 255 when the
    // port asks for it (the setting is stored as 255 or 0).
    static int label_ttl(port2vrf_entry *in, int nttl) { return (ld_rlx(in->*F::mplsttl) | nttl) & 0xff; }

    // The egress steps of the next hop's interface, up to and including
    // the ethertype in front of the IP header.
    [[gnu::noinline]] static int egress_steps(packetContext *ctx, pktState *ps, info &ip, port2vrf_entry *out,
                                              uint64_t f) {
        unsigned char *b = ctx->packetBuf;
        if (f & kFtPmtudOut) {
            int mtu = ld_rlx(out->*F::pmtudOut);
            if (mtu > 0 && ip_judged_len(b, ip, ctx->gsoSize) > mtu) return pkt_puntWhy(DR_MTU_EXCEEDED);
        }
        key_complete(b, ctx->sgt, ip);
        if (f & kFtAclOut) QX_STEP(acl_out(ctx, ps, out, &ip));
        if (f & kFtMssOut) QX_STEP(mss_step(b, ip.ip + ip.len, ip, ld_rlx(out->*F::tcpmssOut)));
        if (f & kFtTtlSetOut) {
            int set = ld_rlx(out->*F::ttlsetOut);
            if (set > 0) F::set_ttl(b, ip, set & 0xff);
        }
        put16(b, ip.ip - 2, F::ethtyp);
        if (f & kFtQosOut) QX_STEP(qos_out(ctx, ps, out, &ip));
        return PKT_CONT;
    }

    // kRouteNexthop (and policy routing to a next hop): the egress steps
    // of the neighbour's interface, then the neighbour. The interface's
    // record goes down with the frame, so egress does not look it up again.
    // Dispatched: the packet came straight from the ethertype dispatch of
    // its port, which found F::ethtyp in front of the IP header, where it
    // still stands.
    template <bool Dispatched = false>
    [[gnu::always_inline]] static int forward(packetContext *ctx, pktState *ps, info &ip, int nexthop) {
        neigh_entry *nb = neigh_find(nexthop);
        if (nb == nullptr) return pkt_dropWhy(DR_NO_NEIGHBOUR);
        int aclport = ld_rlx(nb->aclport);
        portView out = port_view(aclport);
        if (out.rec == nullptr) return pkt_dropWhy(DR_NO_PORT);
        uint64_t f = out.feat >> F::shift;
        if (__builtin_expect(f & kFtRouteOut, 0)) {
            QX_STEP(egress_steps(ctx, ps, ip, out.rec, f));
        } else {
            if (!Dispatched) put16(ctx->packetBuf, ip.ip - 2, F::ethtyp);
            assert(get16(ctx->packetBuf, ip.ip - 2) == (uint32_t)F::ethtyp);
        }
        neigh_send(ctx, nb, ip.ip - 2, ps->size, F::ethtyp, aclport, out);
        return PKT_DONE;
    }

    // kRouteLocal: a tunnel ending here, a multicast route, or the
    // control plane's policing, in that order. What reaches the control
    // plane gets back the TTL it arrived with (ttl): it was not forwarded,
    // and its protocols judge the sender's TTL (GTSM and single-hop BFD
    // want 255, neighbour discovery a hop limit of 255).
    static int local(packetContext *ctx, pktState *ps, vrf2rib_entry *vrf, info &ip, int ttl) {
        key_complete(ctx->packetBuf, ctx->sgt, ip);
        QX_STEP(tunnel_term(ctx, ps, vrf, &ip));
        QX_STEP(mcast_local(ctx, ps, vrf, &ip));
        F::set_ttl(ctx->packetBuf, ip, ttl);
        return copp_step(ctx, ps, vrf, &ip);
    }

    // Sampling and policy routing, after the TTL. PKT_CONT with *vrf
    // (possibly another VRF now) routes on.
    [[gnu::noinline]] static int policy_steps(packetContext *ctx, pktState *ps, vrf2rib_entry **vrf, info &ip,
                                              port2vrf_entry *in, int nttl, uint64_t f) {
        if (f & kFtSample) {
            int every = ld_rlx((*vrf)->sampler);
            if (every > 0 && ld_rlx((*vrf)->packets) % every == 0) QX_STEP(route_sample(ctx, ps, ip.ip, F::ethtyp));
        }
        if (!(f & kFtPbr)) return PKT_CONT;
        key_complete(ctx->packetBuf, ctx->sgt, ip);
        pbrResult pbr;
        memset(&pbr, 0, sizeof pbr);
        QX_STEP(pbr_step(ctx, ps, *vrf, &ip, &pbr));
        switch (pbr.mode) {
            case kPbrVrf:
                *vrf = F::vrf_find(pbr.vrf);
                if (*vrf == nullptr) return pkt_dropWhy(DR_NO_VRF);
                return PKT_CONT;
            case kPbrHop: return forward(ctx, ps, ip, pbr.target);
            case kPbrLabel: return push_labels(ctx, ps, ip.ip, pbr.target, 1, pbr.label, 0, label_ttl(in, nttl));
            default: return PKT_CONT;
        }
    }

    // ownVrf: vrfId is the VRF of the receiving port's record, whose steps
    // ps->feat summarises; any other VRF takes every VRF step's slow case.
    // Which steps the packet meets is known before its header is read, so
    // that each ladder is a function of its own, entered by a jump: the
    // one with steps does not pay for the registers of the other.
    [[gnu::always_inline]] static int rx(packetContext *ctx, pktState *ps, int vrfId, bool ownVrf) {
        vrf2rib_entry *vrf = F::vrf_find(vrfId);
        if (vrf == nullptr) return pkt_dropWhy(DR_NO_VRF);
        uint64_t portFeat;
        port2vrf_entry *in = route_inport(ps, &portFeat);
        uint64_t f = portFeat >> F::shift;
        if (!ownVrf) f |= kFtVrfSteps;
        if (__builtin_expect(f & kFtRouteIn, 0)) return ladder_steps(ctx, ps, vrf, in, f);
        return ladder_plain(ctx, ps, vrf, in);
    }

    [[gnu::noinline]] static int ladder_plain(packetContext *ctx, pktState *ps, vrf2rib_entry *vrf,
                                              port2vrf_entry *in) {
        return ladder<false>(ctx, ps, vrf, in, 0);
    }

    // The ladder of a packet whose receiving port and VRF configure some
    // step: the same ladder, with each step's test in its place.
    [[gnu::noinline]] static int ladder_steps(packetContext *ctx, pktState *ps, vrf2rib_entry *vrf, port2vrf_entry *in,
                                              uint64_t f) {
        return ladder<true>(ctx, ps, vrf, in, f);
    }

    // From the header to the route's action. Without Steps no optional
    // step is configured and none is tested for.
    template <bool Steps>
    [[gnu::always_inline]] static int ladder(packetContext *ctx, pktState *ps, vrf2rib_entry *vrf, port2vrf_entry *in,
                                             uint64_t f) {
        unsigned char *b = ctx->packetBuf;
        info ip;
        ip.ip = ps->pos + 2;
        if (!F::header(b, QX_HEADROOM + ps->size, ip, true)) return pkt_dropWhy(DR_BAD_HEADER);
        // From here on the frame ends with the IP packet: padding is cut.
        ps->size = ip.ip + ip.len - QX_HEADROOM;
        ip.bytes = ps->size;
        int end = ip.ip + ip.len;
        if constexpr (Steps) {
            if (f & kFtPmtudIn) {
                int mtu = ld_rlx(in->*F::pmtudIn);
                if (mtu > 0 && ip_judged_len(b, ip, ctx->gsoSize) > mtu) return pkt_puntWhy(DR_MTU_EXCEEDED);
            }
        }
        if (!F::key_fast(b, end, ip, true)) return pkt_dropWhy(DR_SHORT_FRAME);
        ctx->hash ^= F::hash(b, ip);
        if constexpr (Steps) {
            if (f & (kFtRouteIn & ~(kFtPmtudIn | kFtTtlSetIn | kFtSample | kFtPbr | kFtTraceIp)))
                QX_STEP(ingress_steps(ctx, ps, vrf, in, ip, f));
        }

        int ttl = F::ttl(b, ip);
        if (ttl < 3) return pkt_puntWhy(DR_TTL_EXPIRED);
        int nttl = (ttl - 1) & 0xff;
        if constexpr (Steps) {
            if (f & kFtTtlSetIn) {
                int set = ld_rlx(in->*F::ttlsetIn);
                if (set > 0) nttl = set & 0xff;
            }
        }
        F::set_ttl(b, ip, nttl);
        if constexpr (Steps) {
            if (f & (kFtSample | kFtPbr)) QX_STEP(policy_steps(ctx, ps, &vrf, ip, in, nttl, f));
        }

        if (ip.proto == F::ctlProto) return PKT_PUNT;
        cnt_pair(vrf, vrf->packets, vrf->bytes, ip.bytes);
        // The route's action and next hop come with the lookup; the record
        // is read only for the other actions. A packet acts on one route.
        tree_route r;
        if (!F::find(vrf, ip.key, &r)) return pkt_puntWhy(DR_NO_ROUTE);
        // The trace's bit sends a traced packet here with Steps.
        if constexpr (Steps) QX_TRACE(trace_route(vrf->vrf, static_cast<route *>(tree_record(&r))));
        tree_count<route>(&r, ip.bytes);
        // Without Steps the packet is in its own port's VRF (rx), straight
        // from the dispatch.
        if (__builtin_expect(r.cmd == kRouteNexthop, 1)) return forward<!Steps>(ctx, ps, ip, r.nexthop);
        return act(ctx, ps, vrf, ip, static_cast<route *>(tree_record(&r)), r.cmd, label_ttl(in, nttl), ttl);
    }

    // kRouteGroup: the member of the group that the flow hash picks,
    // a neighbour or the controller. A group that is gone or has no member
    // drops, as a route to a missing neighbour does: the controller said
    // where the packets go, and handing a whole flow to it instead would
    // cost more than the flow is worth.
    static int group(packetContext *ctx, pktState *ps, vrf2rib_entry *vrf, info &ip, int id, int ttl) {
        int32_t member;
        if (!nhgroup_pick(id, ctx->hash, &member)) return pkt_dropWhy(DR_NO_GROUP);
        if (member == kGroupController) return local(ctx, ps, vrf, ip, ttl);
        return forward(ctx, ps, ip, member);
    }

    // Every route action but a plain next hop. ttl: as received.
    [[gnu::noinline]] static int act(packetContext *ctx, pktState *ps, vrf2rib_entry *vrf, info &ip, route *rt, int cmd,
                                     int lttl, int ttl) {
        switch (cmd) {
            case kRouteGroup: return group(ctx, ps, vrf, ip, ld_rlx(rt->nexthop), ttl);
            case kRouteLocal: return local(ctx, ps, vrf, ip, ttl);
            case kRouteLabel: return push_labels(ctx, ps, ip.ip, ld_rlx(rt->nexthop), 1, ld_rlx(rt->label1), 0, lttl);
            case kRouteVpn:
                return push_labels(ctx, ps, ip.ip, ld_rlx(rt->nexthop), 2, ld_rlx(rt->label1), ld_rlx(rt->label2),
                                   lttl);
            case kRoutePolka:
            case kRouteMpolka:
                return polka_push(ctx, ps, ld_rlx(rt->nexthop), rt->segment, cmd == kRouteMpolka, lttl, F::ethtyp);
            default:
                key_complete(ctx->packetBuf, ctx->sgt, ip);
                if (F::srv6_cmd(cmd)) return F::srv6(ctx, ps, vrf, rt, &ip);
                return pkt_dropWhy(DR_NULL_ROUTE);
        }
    }
};
