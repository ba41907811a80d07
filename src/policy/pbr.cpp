// Policy-based routing: a VRF's list can keep the normal lookup, send the
// lookup to another VRF, or hand the packet straight to a next hop, with
// or without one pushed label. The step only decides; routing carries the
// decision out (pbrResult).
#include "pipeline/steps.h"
#include "policy/acl.h"

namespace {

template <class I>
int pbr_step(vrf2rib_entry *vrf, I *ip, pbrResult *out) {
    out->mode = 0;
    table_head *list = &vrf->pbracl;
    if (!table_ready(list)) return PKT_CONT;
    if (ip->frag) return pkt_puntWhy(DR_FRAGMENT);
    auto *r = acl_first(list, ip->key, ip->len);
    if (acl_act(r) != kActPermit) return PKT_CONT;
    int mode = ld_rlx(r->actMode);
    switch (mode) {
        case kPbrNormal: out->mode = kPbrNormal; return PKT_CONT;
        case kPbrVrf:
        case kPbrHop:
        case kPbrLabel:
            out->mode = mode;
            out->vrf = ld_rlx(r->actVrf);
            out->target = ld_rlx(r->actTarget);
            out->label = ld_rlx(r->actLabel);
            return PKT_CONT;
        default: return pkt_dropWhy(DR_PBR_DROP);
    }
}

}  // namespace

int pbr_step4(packetContext *, pktState *, vrf2rib_entry *vrf, ip4Info *ip, pbrResult *out) {
    return trace_list(TL_PBR, pbr_step(vrf, ip, out));
}

int pbr_step6(packetContext *, pktState *, vrf2rib_entry *vrf, ip6Info *ip, pbrResult *out) {
    return trace_list(TL_PBR, pbr_step(vrf, ip, out));
}

// ------------------------------------------------------------ commands

namespace {

// pbr4norm ... pbr6lab: token 2 the VRF, then up to three parameters; the
// rule follows at base 3, or 4 when a label is given. The VRF record and
// its list exist after any of these commands, a delete included.
template <class E>
int pbr_cmd(char **arg, int del, int mode) {
    table_head *t = vrf_list<E>(arg, &vrf2rib_entry::pbracl, true);
    acl_init<E>(t);
    E r{};
    r.actMode = mode;
    if (mode >= kPbrVrf) r.actVrf = arg_int(arg[3]);
    if (mode >= kPbrHop) r.actTarget = arg_int(arg[4]);
    if (mode == kPbrLabel) r.actLabel = arg_int(arg[5]);
    acl_write(t, r, &arg[mode == kPbrLabel ? 4 : 3], del);
    port_summary_update_all();
    return 0;
}

}  // namespace

QX_CMD(pbr4norm) { return pbr_cmd<acl4_entry>(arg, del, kPbrNormal); }

QX_CMD(pbr6norm) { return pbr_cmd<acl6_entry>(arg, del, kPbrNormal); }

QX_CMD(pbr4vrf) { return pbr_cmd<acl4_entry>(arg, del, kPbrVrf); }

QX_CMD(pbr6vrf) { return pbr_cmd<acl6_entry>(arg, del, kPbrVrf); }

QX_CMD(pbr4hop) { return pbr_cmd<acl4_entry>(arg, del, kPbrHop); }

QX_CMD(pbr6hop) { return pbr_cmd<acl6_entry>(arg, del, kPbrHop); }

QX_CMD(pbr4lab) { return pbr_cmd<acl4_entry>(arg, del, kPbrLabel); }

QX_CMD(pbr6lab) { return pbr_cmd<acl6_entry>(arg, del, kPbrLabel); }
