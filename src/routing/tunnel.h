// Tunnels: neighbour encapsulations, termination, SRv6, bridge members.
#pragma once

#include "pipeline/ipinfo.h"
#include "pipeline/pipeline.h"

// Encapsulations of neighbour kinds other than kNeighPort. Called by
// send2neigh once the MAC addresses are in headerBuf; pos is the ethertype
// position of the payload.
void neigh_encap(packetContext *ctx, neigh_entry *neigh, int pos, int size, int ethtyp);

// Tunnel termination in local delivery: PKT_CONT when no tunnel matches.
int tunnel4_term(packetContext *ctx, pktState *ps, vrf2rib_entry *vrf, ip4Info *ip);
int tunnel6_term(packetContext *ctx, pktState *ps, vrf2rib_entry *vrf, ip6Info *ip);
inline int tunnel_term(packetContext *c, pktState *s, vrf2rib_entry *v, ip4Info *i) { return tunnel4_term(c, s, v, i); }
inline int tunnel_term(packetContext *c, pktState *s, vrf2rib_entry *v, ip6Info *i) { return tunnel6_term(c, s, v, i); }

// Route actions kRouteSrv6 (encapsulation) and kRouteEndDt4, kRouteEndDt6,
// kRouteEndDx2 (endpoints).
int srv6_route4(packetContext *ctx, pktState *ps, vrf2rib_entry *vrf, route4_entry *route, ip4Info *ip);
int srv6_route6(packetContext *ctx, pktState *ps, vrf2rib_entry *vrf, route6_entry *route, ip6Info *ip);

// Command thread: the /128 route of a local segment identifier sid in IPv6
// VRF vrf with endpoint action cmd (kRouteEndDt4, kRouteEndDt6 or
// kRouteEndDx2) toward target (a VRF or a bridge), or with del its removal.
void srv6_sid_write(int vrf, const char *sid, int cmd, int target, int del);
