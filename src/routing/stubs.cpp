// Placeholders until routing and tunnels land: replaced file by file.
#include "routing/forward.h"
#include "routing/tunnel.h"

// Both termination calls answer PKT_CONT, the value for no matching tunnel, so local delivery
// carries on, while the SRv6 and bridge senders answer PKT_DROP and neigh_encap returns without
// sending anything.
void neigh_encap(packetContext *, neigh_entry *, int, int, int) {}
int tunnel4_term(packetContext *, pktState *, vrf2rib_entry *, ip4Info *) { return PKT_CONT; }
int tunnel6_term(packetContext *, pktState *, vrf2rib_entry *, ip6Info *) { return PKT_CONT; }
int srv6_route4(packetContext *, pktState *, vrf2rib_entry *, route4_entry *, ip4Info *) { return PKT_DROP; }
int srv6_route6(packetContext *, pktState *, vrf2rib_entry *, route6_entry *, ip6Info *) { return PKT_DROP; }
int bridge_tunnel_out(packetContext *, pktState *, bridge_entry *) { return PKT_DROP; }
