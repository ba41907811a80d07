// VRF records: the readers' lookup and the writers' find-or-create with
// the geometry of each family.
#pragma once

#include "containers/table.h"
#include "quarx.h"

// What a route does with a packet (cmd of route4_entry and route6_entry).
enum routeAction : int {
    kRouteNexthop = 1,  // to the next hop
    kRouteLocal = 2,    // one of our addresses
    kRouteLabel = 3,    // push one label toward the next hop
    kRouteVpn = 4,      // push two labels
    kRouteSrv6 = 5,     // SRv6 encapsulation toward the segment
    kRouteEndDt4 = 6,   // SRv6 endpoint: the inner IPv4 packet into a VRF
    kRouteEndDt6 = 7,   // SRv6 endpoint: the inner IPv6 packet into a VRF
    kRouteEndDx2 = 8,   // SRv6 endpoint: the inner frame into a bridge
    kRoutePolka = 9,    // PolKA source route
    kRouteMpolka = 10,  // multipath PolKA source route
    kRouteDrop = 11,    // dropped
    kRouteGroup = 12,   // to a member of the next-hop group nexthop
};

// VRF numbers below this have a direct slot (table_getd): the packet
// path finds its VRF with one load.
constexpr int kVrfDirect = 1 << 12;
extern void *vrf4Direct[kVrfDirect];
extern void *vrf6Direct[kVrfDirect];

[[gnu::always_inline]] inline vrf2rib_entry *vrf4_find(int vrf) {
    return table_getd<vrf2rib_entry>(&vrf2rib4_table, vrf4Direct, vrf);
}
[[gnu::always_inline]] inline vrf2rib_entry *vrf6_find(int vrf) {
    return table_getd<vrf2rib_entry>(&vrf2rib6_table, vrf6Direct, vrf);
}

// Command thread only: the VRF record of that number, created with empty
// sub-tables when it does not exist yet. The pointer is valid until the
// next command changes the VRF table.
vrf2rib_entry *vrf4_init(int vrf);
vrf2rib_entry *vrf6_init(int vrf);

// Command thread only: store a route at its prefix, or with del remove the
// route at exactly that prefix. A prefix length outside 0..32 (0..128) is
// ignored.
void route4_write(vrf2rib_entry *vrf, route4_entry *r, int del);
void route6_write(vrf2rib_entry *vrf, route6_entry *r, int del);
