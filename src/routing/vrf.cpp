// VRF records and the commands that fill their route trees.
#include <cstring>

#include "base/args.h"
#include "base/bytes.h"
#include "pipeline/ports.h"
#include "routing/nhgroup.h"
#include "routing/vrf.h"

// Text commands become routes and sampler settings of a VRF here. A command finds or creates its
// VRF record, fills a zeroed route as a table of token positions directs, and adds it to or
// deletes it from that record's tree. IPv4 and IPv6 keep separate VRF tables, so one VRF number
// can name two independent records. The direct slot arrays are attached to those tables by a
// static object.
void *vrf4Direct[kVrfDirect];
void *vrf6Direct[kVrfDirect];

namespace {
struct vrfDirectAttach {
    // Runs during static initialization, so no explicit setup call attaches the arrays.
    vrfDirectAttach() {
        table_directAttach(&vrf2rib4_table, vrf4Direct, kVrfDirect);
        table_directAttach(&vrf2rib6_table, vrf6Direct, kVrfDirect);
    }
} attachVrfs;
}  // namespace

extern "C" QX_API vrf2rib_entry *vrf2rib_init(table_head *tab, vrf2rib_entry *tmpl, int routeSize, int natSize,
                                              int tunSize, int mcstSize, int natKey, int tunKey, int mcstKey) {
    vrf2rib_entry *old = table_get<vrf2rib_entry>(tab, tmpl);
    if (old != nullptr) return old;
    vrf2rib_entry rec;
    memset(&rec, 0, sizeof rec);
    rec.vrf = tmpl->vrf;
    tree_init(&rec.routes, routeSize);
    table_init(&rec.nattrns, natSize, natKey);
    table_init(&rec.tunnels, tunSize, tunKey);
    table_init(&rec.mroutes, mcstSize, mcstKey);
    table_initOrdered(&rec.polka, sizeof(polka_entry), 1);
    // The four access lists stay without an array until their first rule.
    return static_cast<vrf2rib_entry *>(table_add(tab, &rec));
}

vrf2rib_entry *vrf4_init(int vrf) {
    vrf2rib_entry tmpl;
    memset(&tmpl, 0, sizeof tmpl);
    tmpl.vrf = vrf;
    return vrf2rib_init(&vrf2rib4_table, &tmpl, sizeof(route4_entry), sizeof(nat4_entry), sizeof(tun4_entry),
                        sizeof(mroute4_entry), 5, 5, 2);
}

vrf2rib_entry *vrf6_init(int vrf) {
    vrf2rib_entry tmpl;
    memset(&tmpl, 0, sizeof tmpl);
    tmpl.vrf = vrf;
    return vrf2rib_init(&vrf2rib6_table, &tmpl, sizeof(route6_entry), sizeof(nat6_entry), sizeof(tun6_entry),
                        sizeof(mroute6_entry), 11, 11, 8);
}

// The tree reads msk bits of the address words that follow it: a length
// beyond the family's width would walk into the record's other fields, and
// a negative one would land on the default route. Such commands are ignored.
template <class R>
static void route_write(vrf2rib_entry *vrf, R *r, int del, int bits) {
    // A length of 33 is refused for IPv4 but accepted for IPv6. The caller is not told, so the
    // command still returns 0.
    if (r->msk < 0 || r->msk > bits) return;
    if (del) tree_del(&vrf->routes, r);
    else tree_add(&vrf->routes, r);
}

void route4_write(vrf2rib_entry *vrf, route4_entry *r, int del) { route_write(vrf, r, del, 32); }
void route6_write(vrf2rib_entry *vrf, route6_entry *r, int del) { route_write(vrf, r, del, 128); }

namespace {

// Where a route command keeps its arguments: token numbers, 0 = absent
// (a form names only the tokens it reads).
struct routeForm {
    routeAction action;  // what the route does (a next hop may make it kRouteGroup)
    int nexthop = 0;
    int vrf = 0;
    int label1 = 0;
    int label2 = 0;
    int segment = 0;
    bool hexSegment = false;  // PolKA routeid as digit pairs, else an IPv6 address
};

// Tokens 2 address and 3 prefix length are the same for every form.
const routeForm kMyaddr = {.action = kRouteLocal, .vrf = 5};
const routeForm kRoute = {.action = kRouteNexthop, .nexthop = 4, .vrf = 6};
const routeForm kLabroute = {.action = kRouteLabel, .nexthop = 4, .vrf = 6, .label1 = 7};
const routeForm kVpnroute = {.action = kRouteVpn, .nexthop = 4, .vrf = 6, .label1 = 7, .label2 = 8};
const routeForm kSrvroute = {.action = kRouteSrv6, .nexthop = 4, .vrf = 6, .segment = 7};
const routeForm kPolroute = {.action = kRoutePolka, .nexthop = 4, .vrf = 6, .segment = 7, .hexSegment = true};
const routeForm kMpolroute = {.action = kRouteMpolka, .nexthop = 4, .vrf = 6, .segment = 7, .hexSegment = true};
const routeForm kDroproute = {.action = kRouteDrop, .vrf = 4};

void read_segment(const char *tok, bool hex, uint32_t *seg) {
    if (!hex) {
        arg_ip6(tok, seg);
        return;
    }
    // Digits beyond the 16 bytes are ignored; bytes the text does not
    // reach stay 0.
    unsigned char b[16] = {};
    arg_key(tok, b, sizeof b);
    // Big-endian words: digit pairs 01 02 03 04 make the first word 0x01020304.
    for (int i = 0; i < 4; i++) seg[i] = get32(b, 4 * i);
}

template <class R>
void route_fill(R &r, char **arg, const routeForm &f) {
    r.msk = arg_int(arg[3]);
    r.cmd = f.action;
    if (f.nexthop) r.nexthop = arg_int(arg[f.nexthop]);
    // A plain route's next hop past the neighbour range names a group.
    if (f.action == kRouteNexthop && r.nexthop >= kGroupFirst) r.cmd = kRouteGroup;
    if (f.label1) r.label1 = arg_int(arg[f.label1]);
    if (f.label2) r.label2 = arg_int(arg[f.label2]);
    if (f.segment) read_segment(arg[f.segment], f.hexSegment, r.segment);
}

int route4_cmd(char **arg, int del, const routeForm &f) {
    // This creates a missing VRF even when the command deletes a route.
    vrf2rib_entry *vrf = vrf4_init(arg_int(arg[f.vrf]));
    route4_entry r;
    memset(&r, 0, sizeof r);
    arg_ip4(arg[2], &r.addr);
    route_fill(r, arg, f);
    route4_write(vrf, &r, del);
    return 0;
}

int route6_cmd(char **arg, int del, const routeForm &f) {
    vrf2rib_entry *vrf = vrf6_init(arg_int(arg[f.vrf]));
    route6_entry r;
    memset(&r, 0, sizeof r);
    arg_ip6(arg[2], r.addr);
    route_fill(r, arg, f);
    route6_write(vrf, &r, del);
    return 0;
}

// Deleting stores 0 and leaves token 3 unread. The store comes first, so the new value is in place
// when the port summaries are updated.
void sampler_cmd(vrf2rib_entry *vrf, char **arg, int del) {
    st_rel(vrf->sampler, del ? 0 : arg_int(arg[3]));
    port_summary_update_all();
}

}  // namespace

QX_CMD(myaddr4) { return route4_cmd(arg, del, kMyaddr); }
QX_CMD(route4) { return route4_cmd(arg, del, kRoute); }
QX_CMD(labroute4) { return route4_cmd(arg, del, kLabroute); }
QX_CMD(vpnroute4) { return route4_cmd(arg, del, kVpnroute); }
QX_CMD(srvroute4) { return route4_cmd(arg, del, kSrvroute); }
QX_CMD(polroute4) { return route4_cmd(arg, del, kPolroute); }
QX_CMD(mpolroute4) { return route4_cmd(arg, del, kMpolroute); }
QX_CMD(droproute4) { return route4_cmd(arg, del, kDroproute); }

QX_CMD(myaddr6) { return route6_cmd(arg, del, kMyaddr); }
QX_CMD(route6) { return route6_cmd(arg, del, kRoute); }
QX_CMD(labroute6) { return route6_cmd(arg, del, kLabroute); }
QX_CMD(vpnroute6) { return route6_cmd(arg, del, kVpnroute); }
QX_CMD(srvroute6) { return route6_cmd(arg, del, kSrvroute); }
QX_CMD(polroute6) { return route6_cmd(arg, del, kPolroute); }
QX_CMD(mpolroute6) { return route6_cmd(arg, del, kMpolroute); }
QX_CMD(droproute6) { return route6_cmd(arg, del, kDroproute); }

QX_CMD(sampler4) {
    sampler_cmd(vrf4_init(arg_int(arg[2])), arg, del);
    return 0;
}

QX_CMD(sampler6) {
    sampler_cmd(vrf6_init(arg_int(arg[2])), arg, del);
    return 0;
}
