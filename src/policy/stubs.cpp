// Placeholders until the policy steps land: every list is absent.
#include "policy/steps.h"

// Each filter, QoS, flowspec and NAT step here returns PKT_CONT without touching its arguments, so
// a port or VRF that does have a list is treated as if it had none.
int acl_in4(packetContext *, pktState *, port2vrf_entry *, ip4Info *) { return PKT_CONT; }
int acl_in6(packetContext *, pktState *, port2vrf_entry *, ip6Info *) { return PKT_CONT; }
int acl_bridge4(packetContext *, pktState *, port2vrf_entry *, ip4Info *) { return PKT_CONT; }
int acl_bridge6(packetContext *, pktState *, port2vrf_entry *, ip6Info *) { return PKT_CONT; }
int acl_out4(packetContext *, pktState *, port2vrf_entry *, ip4Info *) { return PKT_CONT; }
int acl_out6(packetContext *, pktState *, port2vrf_entry *, ip6Info *) { return PKT_CONT; }
int qos_in4(packetContext *, pktState *, port2vrf_entry *, ip4Info *) { return PKT_CONT; }
int qos_in6(packetContext *, pktState *, port2vrf_entry *, ip6Info *) { return PKT_CONT; }
int qos_out4(packetContext *, pktState *, port2vrf_entry *, ip4Info *) { return PKT_CONT; }
int qos_out6(packetContext *, pktState *, port2vrf_entry *, ip6Info *) { return PKT_CONT; }
int flowspec_step4(packetContext *, pktState *, vrf2rib_entry *, ip4Info *) { return PKT_CONT; }
int flowspec_step6(packetContext *, pktState *, vrf2rib_entry *, ip6Info *) { return PKT_CONT; }
// The packet and ip->key stay as they came, so later steps match on the untranslated addresses.
int nat_step4(packetContext *, pktState *, vrf2rib_entry *, ip4Info *) { return PKT_CONT; }
int nat_step6(packetContext *, pktState *, vrf2rib_entry *, ip6Info *) { return PKT_CONT; }
// The mode must be written even here, because routing reads it after PKT_CONT; 0 means the normal
// lookup, and vrf, target and label stay unset.
int pbr_step4(packetContext *, pktState *, vrf2rib_entry *, ip4Info *, pbrResult *out) { out->mode = 0; return PKT_CONT; }
int pbr_step6(packetContext *, pktState *, vrf2rib_entry *, ip6Info *, pbrResult *out) { out->mode = 0; return PKT_CONT; }
// Local delivery needs a final verdict, so PKT_CONT is not an option. With a list present its
// rules are not evaluated and everything drops; without one the packet is punted regardless of the
// punt budget.
int copp_step4(packetContext *, pktState *, vrf2rib_entry *vrf, ip4Info *) { return vrf->coppacl.data ? PKT_DROP : PKT_PUNT; }
int copp_step6(packetContext *, pktState *, vrf2rib_entry *vrf, ip6Info *) { return vrf->coppacl.data ? PKT_DROP : PKT_PUNT; }
