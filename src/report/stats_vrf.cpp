// The 15-second lines of one VRF record: the VRF itself, its routes,
// translations, tunnels, multicast routes, PolKA records and its four
// access lists, in that order.
#include <cstddef>

#include <vector>

#include "base/format.h"
#include "report/family.h"
#include "report/stats.h"
#include "routing/tunrec.h"

template <int F>
static void route_line(void *rec, int vrf) {
    auto *r = static_cast<typename fam<F>::route *>(rec);
    fprintf(commandTx, "route%i_cnt %i %s %i %li %li %li %li\r\n", F, vrf, addr_text(r->addr).s, r->msk,
            cnt_get(r->packets), cnt_get(r->bytes), cnt_get(r->srcPackets), cnt_get(r->srcBytes));
}

// A translation is reported by the flow it matches, not the rewrite.
template <int F>
static void nat_line(void *rec, int vrf) {
    auto *n = static_cast<typename fam<F>::nat *>(rec);
    fprintf(commandTx, "nattrns%i_cnt %i %i %s %s %i %i %li %li\r\n", F, vrf, n->proto, addr_text(n->oldSrcAddr).s,
            addr_text(n->oldDstAddr).s, n->oldSrcPort, n->oldDstPort, cnt_get(n->packets), cnt_get(n->bytes));
}

// The tunnel's interface line pairs what it terminated with what its
// neighbour sent, so it needs the neighbour.
template <int F>
static void tunnel_lines(void *rec, int vrf) {
    auto *t = static_cast<typename fam<F>::tun *>(rec);
    if (t->cmd == kTunAnySport) return;  // only a way to a member's record, which counts
    fprintf(commandTx, "tunnel%i_cnt %i %i %s %s %i %i %li %li\r\n", F, vrf, t->proto, addr_text(t->srcAddr).s,
            addr_text(t->dstAddr).s, t->srcPort, t->dstPort, cnt_get(t->packets), cnt_get(t->bytes));
    neigh_entry *n = stat_find<neigh_entry>(&neigh_table, &t->nexthop);
    if (n == nullptr) return;
    fprintf(commandTx, "counter %i %li %li %li %li 0 0\r\n", t->aclport, cnt_get(t->packets), cnt_get(t->bytes),
            cnt_get(n->packets), cnt_get(n->bytes));
}

// Source before group, although the record keys group first.
template <int F>
static void mroute_line(void *rec, int vrf) {
    auto *m = static_cast<typename fam<F>::mroute *>(rec);
    fprintf(commandTx, "mroute%i_cnt %i %s %s %li %li\r\n", F, vrf, addr_text(m->source).s, addr_text(m->group).s,
            cnt_get(m->packets), cnt_get(m->bytes));
}

// The IPv4 VRF record holds the unicast PolKA table, the IPv6 one the
// multicast table.
template <int F>
static void polka_line(void *rec, int vrf) {
    polka_entry *p = static_cast<polka_entry *>(rec);
    fprintf(commandTx, "%s %i %i %li %li\r\n", F == 4 ? "polka_cnt" : "mpolka_cnt", vrf, p->index, cnt_get(p->packets),
            cnt_get(p->bytes));
}

template <int F>
static void vrf_round(vrf2rib_entry *v) {
    int n = v->vrf;
    fprintf(commandTx, "vrf%i_cnt %i %li %li\r\n", F, n, cnt_get(v->packets), cnt_get(v->bytes));
    // Post-order: a more specific route comes before the prefix that
    // contains it, the default route last.
    tree_walk(&v->routes, route_line<F>, n);
    table_walk(&v->nattrns, nat_line<F>, n);
    table_walk(&v->tunnels, tunnel_lines<F>, n);
    table_walk(&v->mroutes, mroute_line<F>, n);
    table_walk(&v->polka, polka_line<F>, n);
    stat_acl(F == 4 ? "natacl4_cnt" : "natacl6_cnt", n, &v->natacl);
    stat_acl(F == 4 ? "pbracl4_cnt" : "pbracl6_cnt", n, &v->pbracl);
    stat_acl(F == 4 ? "coppacl4_cnt" : "coppacl6_cnt", n, &v->coppacl);
    stat_acl(F == 4 ? "flowspec4_cnt" : "flowspec6_cnt", n, &v->flowspec);
}

// The IPv4 and IPv6 rules share their leading fields, which is all a
// counter line reads.
static_assert(offsetof(acl4_entry, seq) == offsetof(acl6_entry, seq));
static_assert(offsetof(acl4_entry, packets) == offsetof(acl6_entry, packets));
static_assert(offsetof(acl4_entry, bytes) == offsetof(acl6_entry, bytes));

void stat_acl(const char *name, int owner, table_head *acl) {
    std::vector<void *> all;
    table_snapshot(acl, all);
    for (void *r : all) {
        acl4_entry *a = static_cast<acl4_entry *>(r);
        fprintf(commandTx, "%s %i %i %li %li\r\n", name, owner, a->seq, cnt_get(a->packets), cnt_get(a->bytes));
    }
}

extern "C" QX_API void doStatRound_vrf(vrf2rib_entry *vrf, int family) {
    // The family picks the record types; any other value has none to read.
    if (family == 4) vrf_round<4>(vrf);
    else if (family == 6) vrf_round<6>(vrf);
}

extern "C" QX_API void doStatRound_acl(char *name, int owner, table_head *acl) { stat_acl(name, owner, acl); }

extern "C" QX_API void doStatRound_rou4(void *route, int vrf) { route_line<4>(route, vrf); }
extern "C" QX_API void doStatRound_rou6(void *route, int vrf) { route_line<6>(route, vrf); }
extern "C" QX_API void doStatRound_nat4(void *nat, int vrf) { nat_line<4>(nat, vrf); }
extern "C" QX_API void doStatRound_nat6(void *nat, int vrf) { nat_line<6>(nat, vrf); }
extern "C" QX_API void doStatRound_tun4(void *tun, int vrf) { tunnel_lines<4>(tun, vrf); }
extern "C" QX_API void doStatRound_tun6(void *tun, int vrf) { tunnel_lines<6>(tun, vrf); }
extern "C" QX_API void doStatRound_mcst4(void *mroute, int vrf) { mroute_line<4>(mroute, vrf); }
extern "C" QX_API void doStatRound_mcst6(void *mroute, int vrf) { mroute_line<6>(mroute, vrf); }
extern "C" QX_API void doStatRound_polka4(void *polka, int vrf) { polka_line<4>(polka, vrf); }
extern "C" QX_API void doStatRound_polka6(void *polka, int vrf) { polka_line<6>(polka, vrf); }
