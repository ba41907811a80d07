// QoS classification: a port's classifier lists pick the meter (policer)
// a routed packet is charged against, on the way in and on the way out.
#include "pipeline/steps.h"
#include "policy/acl.h"

namespace {

// One classifier step: list of the port, policer kind, bytes charged.
template <class I>
int qos_step(port2vrf_entry *port, I *ip, bool egress, int n) {
    using F = aclFam<aclOf<I>>;
    table_head *list = &(port->*(egress ? F::outqos : F::inqos));
    if (!table_ready(list)) return PKT_CONT;
    if (ip->frag) return pkt_puntWhy(DR_FRAGMENT);
    auto *r = acl_first(list, ip->key, n);
    // Only a permit rule meters; any other match, or none, passes as is.
    if (acl_act(r) != kActPermit) return PKT_CONT;
    if (!policer_take(0, egress ? kMeterQosOut : kMeterQosIn, ld_rlx(r->actTarget), n)) return pkt_dropWhy(DR_POLICER);
    return PKT_CONT;
}

}  // namespace

// Ingress charges the IP packet; egress charges from the ethertype field
// that routing has written in front of the IP header.
int qos_in4(packetContext *, pktState *ps, port2vrf_entry *port, ip4Info *ip) {
    return trace_list(TL_QOS_IN, qos_step(port, ip, false, pkt_left(ip->ip, ps->size)));
}

int qos_in6(packetContext *, pktState *ps, port2vrf_entry *port, ip6Info *ip) {
    return trace_list(TL_QOS_IN, qos_step(port, ip, false, pkt_left(ip->ip, ps->size)));
}

int qos_out4(packetContext *, pktState *ps, port2vrf_entry *port, ip4Info *ip) {
    return trace_list(TL_QOS_OUT, qos_step(port, ip, true, pkt_left(ip->ip - 2, ps->size)));
}

int qos_out6(packetContext *, pktState *ps, port2vrf_entry *port, ip6Info *ip) {
    return trace_list(TL_QOS_OUT, qos_step(port, ip, true, pkt_left(ip->ip - 2, ps->size)));
}

// ------------------------------------------------------------ commands

namespace {

// inqos4 ... outqos6 <port> <meter> <rule at base 2>
template <class E>
int qos_cmd(char **arg, int del, table_head port2vrf_entry::*which) {
    E r{};
    r.actTarget = arg_int(arg[3]);
    acl_write(port_list(arg, which, !del), r, &arg[2], del);
    port_summary_update(arg_int(arg[2]));
    return 0;
}

}  // namespace

QX_CMD(inqos4) { return qos_cmd<acl4_entry>(arg, del, &port2vrf_entry::inqos4); }

QX_CMD(inqos6) { return qos_cmd<acl6_entry>(arg, del, &port2vrf_entry::inqos6); }

QX_CMD(outqos4) { return qos_cmd<acl4_entry>(arg, del, &port2vrf_entry::outqos4); }

QX_CMD(outqos6) { return qos_cmd<acl6_entry>(arg, del, &port2vrf_entry::outqos6); }
