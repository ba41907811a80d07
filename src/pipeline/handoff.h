// Entry points by which one feature hands a frame to another: a label's
// pseudowire or an SRv6 endpoint to a bridge, a route to PolKA or to
// multicast delivery. The hand-offs run both ways between the features, so
// they are declared here, below all of them; each is defined by its own
// feature.
#pragma once

#include "pipeline/ipinfo.h"
#include "pipeline/pipeline.h"

// Switch the frame in bridge domain bridge: the MAC pair is in headerBuf,
// ps->pos is the position of the frame's ethertype field (Q - 2).
// portFrame: the frame is a bridge-mode port's own received frame, whose
// IPv4/IPv6 first pass the port's bridged-IP checks; frames delivered by a
// carrier (behind 0x6558, a pseudowire label, a route) do not.
int bridge_rx(packetContext *ctx, pktState *ps, int bridge, bool portFrame);

// kRoutePolka and kRouteMpolka: push a PolKA header in front of the payload whose
// ethertype field is at ps->pos (ethertype ethtyp) and send it to nexthop.
int polka_push(packetContext *ctx, pktState *ps, int nexthop, const uint32_t *routeid, int multicast, int ttl,
               int ethtyp);

// PKT_CONT when (group, source) has no multicast route in the VRF.
int mcast4_local(packetContext *ctx, pktState *ps, vrf2rib_entry *vrf, ip4Info *ip);
int mcast6_local(packetContext *ctx, pktState *ps, vrf2rib_entry *vrf, ip6Info *ip);
inline int mcast_local(packetContext *c, pktState *s, vrf2rib_entry *v, ip4Info *i) { return mcast4_local(c, s, v, i); }
inline int mcast_local(packetContext *c, pktState *s, vrf2rib_entry *v, ip6Info *i) { return mcast6_local(c, s, v, i); }
