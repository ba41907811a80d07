// IP multicast in local delivery.
#pragma once

#include "pipeline/pipeline.h"
#include "routing/ipinfo.h"

// PKT_CONT when (group, source) has no multicast route in the VRF.
int mcast4_local(packetContext *ctx, pktState *ps, vrf2rib_entry *vrf, ip4Info *ip);
int mcast6_local(packetContext *ctx, pktState *ps, vrf2rib_entry *vrf, ip6Info *ip);
inline int mcast_local(packetContext *c, pktState *s, vrf2rib_entry *v, ip4Info *i) { return mcast4_local(c, s, v, i); }
inline int mcast_local(packetContext *c, pktState *s, vrf2rib_entry *v, ip6Info *i) { return mcast6_local(c, s, v, i); }

// Label action kLabDup: replicate to the label's flood list with the low
// twelve bits d of the new label entries. PKT_CONT: go on and deliver as
// kLabLocal (the local-delivery flag is set); otherwise a verdict.
// lpos is the position of the received label entry.
int mpls_dup(packetContext *ctx, pktState *ps, mpls_entry *lab, int lpos, int d);

// Label action kLabBier, with d as for kLabDup (its bottom-of-stack
// bit is the one checked). PKT_CONT with ps->pos set so that the next
// label entry to walk is at ps->pos + 2; otherwise a verdict (this also
// covers IPv4/IPv6 delivery, which it hands to routing itself).
int mpls_bier(packetContext *ctx, pktState *ps, mpls_entry *lab, int lpos, int d);
