// IP multicast: the (group, source) routes of each VRF, their commands, and
// the multicast step of local delivery.
#include "base/args.h"
#include "base/atomics.h"
#include "base/wire.h"
#include "containers/table.h"
#include "multicast/records.h"
#include "pipeline/handoff.h"
#include "pipeline/ports.h"
#include "routing/vrf.h"
#include "runtime/counters.h"

template <int F>
struct mfam;

template <>
struct mfam<4> {
    using route = mroute4_entry;
    static const int words = 1;
    static const int ethtyp = kEthIpv4;
    static vrf2rib_entry *vrf(int v) { return vrf4_init(v); }
};

template <>
struct mfam<6> {
    using route = mroute6_entry;
    static const int words = 4;
    static const int ethtyp = kEthIpv6;
    static vrf2rib_entry *vrf(int v) { return vrf6_init(v); }
};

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

// ------------------------------------------------------------ commands

static uint32_t *addr_of(uint32_t &a) { return &a; }
static uint32_t *addr_of(uint32_t (&a)[4]) { return a; }

template <int F>
static mrouteRef touch(char **arg) {
    using R = typename mfam<F>::route;
    vrf2rib_entry *v = mfam<F>::vrf(arg_int(arg[2]));
    R key{};
    arg_addr(arg[4], addr_of(key.group), F);
    arg_addr(arg[5], addr_of(key.source), F);
    R *r = table_get<R>(&v->mroutes, &key);
    if (r == nullptr) {
        // The list is complete before the route becomes visible.
        flood_init(&key.flood);
        r = static_cast<R *>(table_add(&v->mroutes, &key));
    }
    st_rlx(r->ingress, arg_int(arg[6]));
    return {&r->local, &r->flood};
}

mrouteRef mroute_touch(char **arg, int family) { return family == 4 ? touch<4>(arg) : touch<6>(arg); }

static int mlocal(char **arg, int del, int family) {
    mrouteRef m = mroute_touch(arg, family);
    st_rlx(*m.local, del ? 0 : 1);
    return 0;
}

// A flood record toward a port or a neighbour (with a label or without).
static int mtarget(char **arg, int del, int family, floodKind type) {
    mrouteRef m = mroute_touch(arg, family);
    flood_entry f{};
    f.type = type;
    f.target = arg_int(arg[8]);
    if (type == kFloodPort) {
        str2mac(f.smac, arg[9]);
        str2mac(f.dmac, arg[10]);
    } else if (type == kFloodLabel) {
        f.label = arg_int(arg[9]);
    }
    flood_set(m.flood, &f, del);
    return 0;
}

QX_CMD(mlocal4) { return mlocal(arg, del, 4); }
QX_CMD(mlocal6) { return mlocal(arg, del, 6); }
QX_CMD(mroute4) { return mtarget(arg, del, 4, kFloodPort); }
QX_CMD(mroute6) { return mtarget(arg, del, 6, kFloodPort); }
QX_CMD(mlabroute4) { return mtarget(arg, del, 4, kFloodLabel); }
QX_CMD(mlabroute6) { return mtarget(arg, del, 6, kFloodLabel); }
QX_CMD(mneiroute4) { return mtarget(arg, del, 4, kFloodNeigh); }
QX_CMD(mneiroute6) { return mtarget(arg, del, 6, kFloodNeigh); }
