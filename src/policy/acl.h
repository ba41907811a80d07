// Access lists inside the policy subsystem: the inline matcher and walk
// every list step pays per packet, the flow key shared by sessions and
// translations, and the writer's helpers the list commands share.
//
// One record layout per family serves every list (port filters, QoS
// classifiers, and the NAT, policy-routing, control-plane and flowspec
// lists of a VRF). The IPv4 and IPv6 variants differ only in the width of
// their addresses; aclFam (the IP family traits) names what else differs.
#pragma once

#include <cstdint>
#include <cstring>

#include "base/args.h"
#include "base/atomics.h"
#include "containers/table.h"
#include "pipeline/ipinfo.h"
#include "pipeline/pipeline.h"
#include "pipeline/ports.h"
#include "pipeline/steps.h"
#include "policy/classify.h"
#include "policy/sessions.h"
#include "routing/ipfam.h"
#include "runtime/counters.h"

// Rule actions (acl*_entry act).
enum aclAct : int {
    kActPermit = 0,
    kActDeny = 1,
    kActPunt = 2,
};

// Addresses as word arrays, so that one loop serves both widths.
inline const uint32_t *addr_words(const uint32_t &a) { return &a; }
inline const uint32_t *addr_words(const uint32_t (&a)[4]) { return a; }
inline uint32_t *addr_words(uint32_t &a) { return &a; }
inline uint32_t *addr_words(uint32_t (&a)[4]) { return a; }

// What differs between the two families' lists: the shared IP family
// traits, found by rule type.
template <class E>
using aclFam = ipFam<E>;

// The rule type of a packet's info record.
template <class I>
using aclOf = decltype(I::key);

// ---------------------------------------------------------------- matching

// One field pair: (key AND mask) == value, so a value with a bit outside
// its mask never matches. Rule words are read once each; a replaced rule
// is a new record, so they are all one rule's.
template <class T>
inline bool acl_field(T key, T &value, T &mask) {
    return (key & ld_rlx(mask)) == ld_rlx(value);
}

// Fields are compared in a fixed order (protocol, ports, tos, flow, sgt,
// then the address words) and the first failing one ends the test.
template <class E>
inline bool acl_match(const E &k, E *r) {
    if (!acl_field(k.proto, r->proto, r->protoMask)) return false;
    if (!acl_field(k.srcPort, r->srcPort, r->srcPortMask)) return false;
    if (!acl_field(k.dstPort, r->dstPort, r->dstPortMask)) return false;
    if (!acl_field(k.tos, r->tos, r->tosMask)) return false;
    if (!acl_field(k.flow, r->flow, r->flowMask)) return false;
    if (!acl_field(k.sgt, r->sgt, r->sgtMask)) return false;
    constexpr int n = aclFam<E>::addrWords;
    const uint32_t *ks = addr_words(k.srcAddr), *kd = addr_words(k.dstAddr);
    uint32_t *rs = addr_words(r->srcAddr), *rsm = addr_words(r->srcMask);
    uint32_t *rd = addr_words(r->dstAddr), *rdm = addr_words(r->dstMask);
    for (int i = 0; i < n; i++)
        if (!acl_field(ks[i], rs[i], rsm[i])) return false;
    for (int i = 0; i < n; i++)
        if (!acl_field(kd[i], rd[i], rdm[i])) return false;
    return true;
}

// The rule walk itself: the first matching rule in seq order, uncounted.
template <class E>
inline E *acl_walk(table_index *x, const E &key) {
    return static_cast<E *>(table_firstOf(x, [&key](void *p) { return acl_match(key, static_cast<E *>(p)); }));
}

// The lookup of every list step: the first matching rule in seq order
// counts the packet with the given bytes and is returned; null when none
// matches or the list is absent or empty. The list's compiled form answers
// when it describes the list as published; otherwise the rules are walked.
// Either runs over one published list, so a change meanwhile is seen whole
// or not at all: the index is loaded once, here (acl_firstOf: by the
// caller, who tested it already).
template <class E>
[[gnu::always_inline]] inline E *acl_firstOf(table_index *x, const E &key, int bytes) {
    bool compiled = false;
    E *r = cls_first(x, key, &compiled);
    if (!compiled) r = acl_walk(x, key);
    if (r != nullptr) cnt_pair(r, r->packets, r->bytes, bytes);
    return r;
}

template <class E>
[[gnu::always_inline]] inline E *acl_first(table_head *tab, const E &key, int bytes) {
    table_index *x = table_idx(tab);
    return x != nullptr ? acl_firstOf(x, key, bytes) : nullptr;
}

// The action of a walk's result; a missing rule reads as deny.
template <class E>
inline int acl_act(E *r) {
    return r != nullptr ? ld_rlx(r->act) : kActDeny;
}

// ------------------------------------------------------- routed filters

// What a routed filter does with its walk: permit goes on; punt goes to
// the controller whatever the budget; deny, no match and an empty list
// are exceptions the controller sees while the budget lasts.
inline int acl_routedVerdict(int act) {
    if (act == kActPermit) return PKT_CONT;
    if (act == kActPunt) return PKT_PUNT;
    return pkt_puntWhy(DR_ACL_DENY);
}

// The routed filter steps. Ingress looks the flow up as it arrives,
// egress looks the reply direction up on the packet as it leaves, so a
// session installed for a flow entering a port also passes its replies
// leaving that port. Inline, so that routing's ingress steps make no call
// for their filter.
template <class I>
[[gnu::always_inline]] inline int acl_filterRouted(pktState *ps, port2vrf_entry *port, I *ip, bool egress) {
    using E = aclOf<I>;
    table_index *list = table_idx(&(port->*(egress ? aclFam<E>::outacl : aclFam<E>::inacl)));
    if (list == nullptr) return PKT_CONT;
    // Fragments carry no reliable ports: never matched, never bypassed.
    if (ip->frag) return pkt_puntWhy(DR_FRAGMENT);
    int n = pkt_left(ip->ip, ps->size);
    // A port that never had a session is not asked for one (the usual
    // case: no call).
    if (table_ready(&(port->*aclFam<E>::insp)) && (egress ? insp_out(port, ip->key, n) : insp_in(port, ip->key, n)))
        return PKT_CONT;
    return acl_routedVerdict(acl_act(acl_firstOf(list, ip->key, ip->len)));
}

// The ingress filter of a routed port (acl_in4, acl_in6).
template <class I>
[[gnu::always_inline]] inline int acl_routedIn(pktState *ps, port2vrf_entry *port, I *ip) {
    return trace_list(TL_ACL_IN, acl_filterRouted(ps, port, ip, false));
}

// --------------------------------------------------------------- flow key

// Words in the key of a session or a translation: both ports, both
// addresses, the protocol.
template <class E>
inline constexpr int flow_words = 3 + 2 * aclFam<E>::addrWords;

// The flow key (source port, destination port, source address, destination
// address, protocol) from a packet key, in the layout of the leading words
// of insp*_entry and nat*_entry. Reversed, source and destination swap:
// the reply of a flow gives the flow's own key.
template <class E>
inline void flow_key(int32_t *w, const E &k, bool reversed) {
    constexpr int n = aclFam<E>::addrWords;
    const uint32_t *s = addr_words(k.srcAddr), *d = addr_words(k.dstAddr);
    int32_t sp = k.srcPort, dp = k.dstPort;
    if (reversed) {
        const uint32_t *t = s;
        s = d;
        d = t;
        sp = k.dstPort;
        dp = k.srcPort;
    }
    w[0] = sp;
    w[1] = dp;
    for (int i = 0; i < n; i++) {
        w[2 + i] = (int32_t)s[i];
        w[2 + n + i] = (int32_t)d[i];
    }
    w[2 + 2 * n] = k.proto;
}

// ------------------------------------------------------------ writer side

// Command thread only. The rule table of a list, created with room for one
// rule when it has no array yet.
template <class E>
inline void acl_init(table_head *tab) {
    if (tab->data != nullptr) return;
    // A compiled form kept for a list that lived here before is not this
    // list's.
    cls_drop(tab);
    table_initOrdered(tab, sizeof(E), 1);
}

inline void acl_read(acl4_entry *r, char **base) { readAcl4(r, base); }
inline void acl_read(acl6_entry *r, char **base) { readAcl6(r, base); }

// Command thread only: add the parsed rule r to tab, creating the table
// (a rule with the same seq is replaced, counters and all); with del
// remove the rule with r's seq. A null tab (its owner does not exist) is
// only acceptable with del, where nothing then happens.
template <class E>
inline void acl_store(table_head *tab, E &r, int del) {
    if (del && tab == nullptr) return;
    if (!del) acl_init<E>(tab);
    void *before = tab->data;
    if (del) table_del(tab, &r.seq);
    else table_add(tab, &r);
    cls_changed(tab, before, r.seq, &r);
}

// The same after parsing the rule at token base into the zeroed (or
// parameter-prepared) r.
template <class E>
inline void acl_write(table_head *tab, E &r, char **base, int del) {
    acl_read(&r, base);
    acl_store(tab, r, del);
}

// Command thread only: the list of the port named by token 2; with create
// the port record is made when absent. Null when there is no record.
inline table_head *port_list(char **arg, table_head port2vrf_entry::*list, bool create) {
    int32_t port = arg_int(arg[2]);
    port2vrf_entry *rec = port_record(port);
    if (rec == nullptr && create) {
        port2vrf_entry key;
        memset(&key, 0, sizeof key);
        key.port = port;
        rec = port2vrf_init(&key);
    }
    return rec != nullptr ? &(rec->*list) : nullptr;
}

// Command thread only: the list of the family's VRF named by token 2;
// with create the VRF record is made when absent. Null when there is none.
template <class E>
inline table_head *vrf_list(char **arg, table_head vrf2rib_entry::*list, bool create) {
    int v = arg_int(arg[2]);
    vrf2rib_entry *rec = create ? aclFam<E>::vrf_init(v) : aclFam<E>::vrf_find(v);
    return rec != nullptr ? &(rec->*list) : nullptr;
}
