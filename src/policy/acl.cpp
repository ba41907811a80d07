// Access lists: the three filter steps (routed ingress, routed egress,
// bridged) and the exported matchers and walks; then rule parsing and the
// port filter commands.
#include <cstddef>
#include <cstring>

#include "pipeline/steps.h"
#include "policy/acl.h"
#include "policy/sessions.h"
#include "runtime/counters.h"

// search_ace and apply_acl serve both families through one layout: the
// counters sit at the same place in either rule.
static_assert(offsetof(acl4_entry, act) == offsetof(acl6_entry, act));
static_assert(offsetof(acl4_entry, packets) == offsetof(acl6_entry, packets));
static_assert(offsetof(acl4_entry, bytes) == offsetof(acl6_entry, bytes));

namespace {

// The bridged filter: no session bypass, and every outcome but permit
// (a punt rule included) goes to the controller under the budget.
template <class I>
int filter_bridged(port2vrf_entry *port, I *ip) {
    using E = aclOf<I>;
    table_head *list = &(port->*aclFam<E>::inacl);
    if (!table_ready(list)) return PKT_CONT;
    if (ip->frag) return pkt_puntWhy(DR_FRAGMENT);
    if (acl_act(acl_first(list, ip->key, ip->len)) == kActPermit) return PKT_CONT;
    return pkt_puntWhy(DR_ACL_DENY);
}

}  // namespace

extern "C" QX_API int acl4_matcher(void *key, void *rule) {
    return acl_match(*static_cast<acl4_entry *>(key), static_cast<acl4_entry *>(rule)) ? 0 : 1;
}

extern "C" QX_API int acl6_matcher(void *key, void *rule) {
    return acl_match(*static_cast<acl6_entry *>(key), static_cast<acl6_entry *>(rule)) ? 0 : 1;
}

extern "C" QX_API void *search_ace(table_head *tab, void *key, qx_matcher_fn matcher, int bytes) {
    void *r = table_first(tab, [key, matcher](void *p) { return matcher(key, p) == 0; });
    if (r == nullptr) return nullptr;
    acl4_entry *a = static_cast<acl4_entry *>(r);
    cnt_pair(a, a->packets, a->bytes, bytes);
    return r;
}

extern "C" QX_API int apply_acl(table_head *tab, void *key, qx_matcher_fn matcher, int bytes) {
    void *r = search_ace(tab, key, matcher, bytes);
    return acl_act(static_cast<acl4_entry *>(r));
}

int acl_in4(packetContext *, pktState *ps, port2vrf_entry *port, ip4Info *ip) { return acl_routedIn(ps, port, ip); }
int acl_in6(packetContext *, pktState *ps, port2vrf_entry *port, ip6Info *ip) { return acl_routedIn(ps, port, ip); }
int acl_out4(packetContext *, pktState *ps, port2vrf_entry *port, ip4Info *ip) {
    return trace_list(TL_ACL_OUT, acl_filterRouted(ps, port, ip, true));
}
int acl_out6(packetContext *, pktState *ps, port2vrf_entry *port, ip6Info *ip) {
    return trace_list(TL_ACL_OUT, acl_filterRouted(ps, port, ip, true));
}
int acl_bridge4(packetContext *, pktState *, port2vrf_entry *port, ip4Info *ip) {
    return trace_list(TL_ACL_BRIDGE, filter_bridged(port, ip));
}
int acl_bridge6(packetContext *, pktState *, port2vrf_entry *port, ip6Info *ip) {
    return trace_list(TL_ACL_BRIDGE, filter_bridged(port, ip));
}

// ------------------------------------------------------------ commands

namespace {

// Tokens base+2 to base+19: seq, action, then value and mask of every
// field. An address that does not parse is stored as 0, whatever the
// record held before; numbers without digits read as 0.
template <class E>
void acl_parse(E *r, char **b) {
    using F = aclFam<E>;
    r->seq = arg_int(b[2]);
    r->act = readAclMod(b[3]);
    r->proto = arg_int(b[4]);
    r->protoMask = arg_int(b[5]);
    uint32_t *addr[4] = {addr_words(r->srcAddr), addr_words(r->srcMask), addr_words(r->dstAddr),
                         addr_words(r->dstMask)};
    for (int i = 0; i < 4; i++) {
        for (int w = 0; w < F::addrWords; w++) addr[i][w] = 0;
        F::addr(b[6 + i], addr[i]);
    }
    r->srcPort = arg_int(b[10]);
    r->srcPortMask = arg_int(b[11]);
    r->dstPort = arg_int(b[12]);
    r->dstPortMask = arg_int(b[13]);
    r->tos = arg_int(b[14]);
    r->tosMask = arg_int(b[15]);
    r->flow = arg_int(b[16]);
    r->flowMask = arg_int(b[17]);
    r->sgt = arg_int(b[18]);
    r->sgtMask = arg_int(b[19]);
}

// inacl4/inacl6/outacl4/outacl6 <port> <rule at base 1>. The port record
// and the list exist after any of these commands, a delete included.
template <class E>
int port_filter_cmd(char **arg, int del, table_head port2vrf_entry::*which) {
    table_head *t = port_list(arg, which, true);
    acl_init<E>(t);
    E r{};
    acl_write(t, r, &arg[1], del);
    port_summary_update(arg_int(arg[2]));
    return 0;
}

}  // namespace

extern "C" QX_API int readAclMod(char *word) {
    if (strcmp(word, "permit") == 0) return kActPermit;
    if (strcmp(word, "punt") == 0) return kActPunt;
    return kActDeny;
}

extern "C" QX_API void readAcl4(acl4_entry *acl, char **arg) { acl_parse(acl, arg); }
extern "C" QX_API void readAcl6(acl6_entry *acl, char **arg) { acl_parse(acl, arg); }

extern "C" QX_API void acl4init(table_head *tab) { acl_init<acl4_entry>(tab); }
extern "C" QX_API void acl6init(table_head *tab) { acl_init<acl6_entry>(tab); }

QX_CMD(inacl4) { return port_filter_cmd<acl4_entry>(arg, del, &port2vrf_entry::inacl4); }

QX_CMD(inacl6) { return port_filter_cmd<acl6_entry>(arg, del, &port2vrf_entry::inacl6); }

QX_CMD(outacl4) { return port_filter_cmd<acl4_entry>(arg, del, &port2vrf_entry::outacl4); }

QX_CMD(outacl6) { return port_filter_cmd<acl6_entry>(arg, del, &port2vrf_entry::outacl6); }
