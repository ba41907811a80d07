// neighbours: the command thread's side (the packet side is in neighbours.cpp).
#include <cstring>

#include "base/args.h"
#include "routing/neighbours.h"
#include "routing/tunnel.h"
#include "routing/vrf.h"
#include "runtime/counters.h"

namespace {

struct neighDirectAttach {
    neighDirectAttach() { table_directAttach(&neigh_table, neighDirect, kNeighDirect); }
} attachNeighbours;

// The host route of a neighbour or pseudowire head-end.
void host_route(int family, int vrf, const char *addr, int id, int del) {
    if (family == 4) {
        vrf2rib_entry *v = vrf4_init(vrf);
        route4_entry r;
        memset(&r, 0, sizeof r);
        arg_ip4(addr, &r.addr);
        r.msk = 32;
        r.cmd = kRouteNexthop;
        r.nexthop = id;
        route4_write(v, &r, del);
    } else {
        vrf2rib_entry *v = vrf6_init(vrf);
        route6_entry r;
        memset(&r, 0, sizeof r);
        arg_ip6(addr, r.addr);
        r.msk = 128;
        r.cmd = kRouteNexthop;
        r.nexthop = id;
        route6_write(v, &r, del);
    }
}

void neigh_write(neigh_entry *n, int del) {
    if (del) table_del(&neigh_table, n);
    else table_add(&neigh_table, n);
}

// Where a neighbour command keeps its arguments: token numbers, 0 =
// absent. The id is always token 2; without an aclport token the
// neighbour's logical port is its port; without an address token no host
// route is written. Each field but the kind and addr is named for the
// neigh_entry field its token fills (a pseudowire's labels go into srcPort
// and dstPort).
struct neighForm {
    neighKind kind;
    int addr = 0;  // the host route's address
    int dmac = 0;
    int vrf = 0;
    int smac = 0;
    int port = 0;
    int aclport = 0;
    int dmac2 = 0;
    int smac2 = 0;
    int srcPort = 0;
    int dstPort = 0;
};

const neighForm kNeigh = {.kind = kNeighPort, .addr = 3, .dmac = 4, .vrf = 5, .smac = 6, .port = 7};
// as neigh plus aclport, outer MACs and the two labels
const neighForm kPwhe = {.kind = kNeighPw,
                         .addr = 3,
                         .dmac = 4,
                         .vrf = 5,
                         .smac = 6,
                         .port = 7,
                         .aclport = 8,
                         .dmac2 = 9,
                         .smac2 = 10,
                         .srcPort = 11,
                         .dstPort = 12};
// a label stack: no route; labels and their count follow (labsnei)
const neighForm kLabs = {
    .kind = kNeighLabels, .dmac = 3, .vrf = 4, .smac = 5, .port = 6, .aclport = 7, .srcPort = 10, .dstPort = 9};

void neigh_fill(neigh_entry *n, char **arg, const neighForm &f) {
    memset(n, 0, sizeof *n);
    n->id = arg_int(arg[2]);
    str2mac(n->dmac, arg[f.dmac]);
    n->vrf = arg_int(arg[f.vrf]);
    str2mac(n->smac, arg[f.smac]);
    n->port = arg_int(arg[f.port]);
    n->aclport = f.aclport != 0 ? arg_int(arg[f.aclport]) : n->port;
    if (f.dmac2 != 0) str2mac(n->dmac2, arg[f.dmac2]);
    if (f.smac2 != 0) str2mac(n->smac2, arg[f.smac2]);
    if (f.srcPort != 0) n->srcPort = arg_int(arg[f.srcPort]);
    if (f.dstPort != 0) n->dstPort = arg_int(arg[f.dstPort]);
    n->cmd = f.kind;
}

int neigh_cmd(char **arg, int del, int family, const neighForm &f) {
    neigh_entry n;
    neigh_fill(&n, arg, f);
    host_route(family, n.vrf, arg[f.addr], n.id, del);
    neigh_write(&n, del);
    return 0;
}

}  // namespace

QX_CMD(neigh4) { return neigh_cmd(arg, del, 4, kNeigh); }

QX_CMD(neigh6) { return neigh_cmd(arg, del, 6, kNeigh); }

QX_CMD(pwhenei4) { return neigh_cmd(arg, del, 4, kPwhe); }

QX_CMD(pwhenei6) { return neigh_cmd(arg, del, 6, kPwhe); }

// labsnei: a label stack of up to ten labels; no route and no VRF record.
QX_CMD(labsnei) {
    neigh_entry n;
    neigh_fill(&n, arg, kLabs);
    n.instance = arg_int(arg[8]);
    for (int i = 0; i < 4; i++) {
        n.srcAddr[i] = (uint32_t)arg_int(arg[11 + i]);
        n.dstAddr[i] = (uint32_t)arg_int(arg[15 + i]);
    }
    neigh_write(&n, del);
    return 0;
}
