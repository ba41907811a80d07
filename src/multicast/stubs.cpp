// Placeholders until multicast lands.
#include "multicast/mcast.h"

int mcast4_local(packetContext *, pktState *, vrf2rib_entry *, ip4Info *) { return PKT_CONT; }
int mcast6_local(packetContext *, pktState *, vrf2rib_entry *, ip6Info *) { return PKT_CONT; }
// Sends no copies and leaves the context and list untouched.
extern "C" QX_API void doFlood(packetContext *, table_head *, int, int, int, int) {}
// Once passed up to layers_run, PKT_DONE skips pkt_finish, whereas the PKT_DROP of mpls_bier goes
// through it.
int mpls_dup(packetContext *, pktState *, mpls_entry *, int, int) { return PKT_DONE; }
int mpls_bier(packetContext *, pktState *, mpls_entry *, int, int) { return PKT_DROP; }
