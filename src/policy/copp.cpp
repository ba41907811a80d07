// Control-plane policing and flowspec: the two VRF-level lists. The
// control-plane list decides which packets for the router's own addresses
// reach the controller; the flowspec list rate-limits selected flows of
// the VRF, each rule through its own policer (VRF, kMeterFlow4 or
// kMeterFlow6, seq).
#include <cstring>

#include "pipeline/steps.h"
#include "policy/acl.h"

namespace {

template <class I>
int copp_step(vrf2rib_entry *vrf, I *ip) {
    table_head *list = &vrf->coppacl;
    // Without a list the controller sees all local traffic.
    if (!table_ready(list)) return PKT_PUNT;
    if (ip->frag) return pkt_puntWhy(DR_FRAGMENT);
    // Only permit rules let a packet through; a punt rule drops like deny.
    if (acl_act(acl_first(list, ip->key, ip->len)) == kActPermit) return PKT_PUNT;
    return pkt_dropWhy(DR_COPP);
}

template <class I>
int flowspec_step(pktState *ps, vrf2rib_entry *vrf, I *ip) {
    using E = aclOf<I>;
    table_head *list = &vrf->flowspec;
    if (!table_ready(list)) return PKT_CONT;
    int n = pkt_left(ip->ip, ps->size);
    E *r = acl_first(list, ip->key, n);
    if (acl_act(r) != kActPermit) return PKT_CONT;
    if (!policer_take(ld_rlx(vrf->vrf), aclFam<E>::flowMeter, ld_rlx(r->seq), n)) return pkt_dropWhy(DR_POLICER);
    return PKT_CONT;
}

}  // namespace

int copp_step4(packetContext *, pktState *, vrf2rib_entry *vrf, ip4Info *ip) {
    return trace_list(TL_COPP, copp_step(vrf, ip));
}
int copp_step6(packetContext *, pktState *, vrf2rib_entry *vrf, ip6Info *ip) {
    return trace_list(TL_COPP, copp_step(vrf, ip));
}

int flowspec_step4(packetContext *, pktState *ps, vrf2rib_entry *vrf, ip4Info *ip) {
    return trace_list(TL_FLOWSPEC, flowspec_step(ps, vrf, ip));
}

int flowspec_step6(packetContext *, pktState *ps, vrf2rib_entry *vrf, ip6Info *ip) {
    return trace_list(TL_FLOWSPEC, flowspec_step(ps, vrf, ip));
}

// ------------------------------------------------------------ commands

namespace {

// copp4/copp6 <vrf> <rule at base 1>
template <class E>
int copp_cmd(char **arg, int del) {
    E r{};
    acl_write(vrf_list<E>(arg, &vrf2rib_entry::coppacl, !del), r, &arg[1], del);
    return 0;
}

// flowspec4/flowspec6 <vrf> <unused> <bytes> <ms> <rule at base 4>: the
// rule and its policer come and go together.
template <class E>
int flowspec_cmd(char **arg, int del) {
    E r{};
    acl_read(&r, &arg[4]);
    policer_entry p;
    memset(&p, 0, sizeof p);
    p.vrf = arg_int(arg[2]);
    p.dir = aclFam<E>::flowMeter;
    p.meter = r.seq;
    table_head *t = vrf_list<E>(arg, &vrf2rib_entry::flowspec, !del);
    if (del) {
        // The rule goes first, so no packet looks for its policer once
        // the policer is gone.
        acl_store(t, r, del);
        table_del(&policer_table, &p);
        port_summary_update_all();
        return 0;
    }
    // The policer exists before the rule that names it.
    p.rate = readRate(&arg[1]);
    table_add(&policer_table, &p);
    acl_store(t, r, del);
    port_summary_update_all();
    return 0;
}

}  // namespace

QX_CMD(copp4) { return copp_cmd<acl4_entry>(arg, del); }

QX_CMD(copp6) { return copp_cmd<acl6_entry>(arg, del); }

QX_CMD(flowspec4) { return flowspec_cmd<acl4_entry>(arg, del); }

QX_CMD(flowspec6) { return flowspec_cmd<acl6_entry>(arg, del); }
