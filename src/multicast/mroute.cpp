// IP multicast: the multicast step of local delivery, by the (group,
// source) routes of each VRF (their commands are in mroute_cmd.cpp).
#include "multicast/mroute.h"
#include "base/args.h"
#include "base/atomics.h"
#include "base/wire.h"
#include "containers/table.h"
#include "multicast/records.h"
#include "pipeline/handoff.h"
#include "pipeline/ports.h"
#include "routing/vrf.h"
#include "runtime/counters.h"

// dst/src: the packet's addresses (host-order words); ttl: the TTL or hop
// limit already written into the header; mplsttl: the port's label TTL
// setting (255 or 0).
template <int F, class I>
static int mcast_local(packetContext *ctx, pktState *ps, vrf2rib_entry *vrf, I *ip, const uint32_t *dst,
                       const uint32_t *src, int ttl, int mplsttl) {
    using R = typename mfam<F>::route;
    const int w = mfam<F>::words;
    uint32_t key[2 * w];
    for (int i = 0; i < w; i++) {
        key[i] = dst[i];
        key[w + i] = src[i];
    }
    R *r = table_get<R>(&vrf->mroutes, key);
    if (r == nullptr) return PKT_CONT;
    // Reverse-path check: only the route's upstream port may feed it.
    if (ps->port != ld_rlx(r->ingress)) return pkt_dropWhy(DR_RPF_FAIL);
    cnt_pair(r, r->packets, r->bytes, ip->bytes);
    // Labelled copies: bottom of stack, traffic class 0, the label TTL.
    int t = (mplsttl | ttl) & 0xff;
    doFlood(ctx, &r->flood, ip->ip, ps->size, mfam<F>::ethtyp, mpls_word(0, true, t));
    return ld_rlx(r->local) != 0 ? PKT_PUNT : PKT_DONE;
}

// The receiving port's record, for its label TTL setting.
static port2vrf_entry *inport(pktState *ps) { return ps->rec != nullptr ? ps->rec : port_record(ps->port); }

int mcast4_local(packetContext *ctx, pktState *ps, vrf2rib_entry *vrf, ip4Info *ip) {
    port2vrf_entry *in = inport(ps);
    int mt = in != nullptr ? ld_rlx(in->mplsttl4) : 0;
    return mcast_local<4>(ctx, ps, vrf, ip, &ip->key.dstAddr, &ip->key.srcAddr, ctx->packetBuf[ip->ip + 8], mt);
}

int mcast6_local(packetContext *ctx, pktState *ps, vrf2rib_entry *vrf, ip6Info *ip) {
    port2vrf_entry *in = inport(ps);
    int mt = in != nullptr ? ld_rlx(in->mplsttl6) : 0;
    return mcast_local<6>(ctx, ps, vrf, ip, ip->key.dstAddr, ip->key.srcAddr, ctx->packetBuf[ip->ip + 7], mt);
}
