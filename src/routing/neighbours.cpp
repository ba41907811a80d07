// Next hops: the neighbour commands and send2neigh, the way every packet
// reaches a next hop.
#include <cstring>

#include "control/commands.h"
#include "routing/neighbours.h"
#include "routing/tunnel.h"
#include "routing/vrf.h"
#include "runtime/counters.h"

extern "C" QX_API void send2neigh(packetContext *ctx, neigh_entry *neigh, int pos, int size, int ethtyp) {
    neigh_out(ctx, neigh, pos, size, ethtyp);
}

namespace {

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

// neigh4/neigh6: id, address, dmac, VRF, smac, port.
int neigh_cmd(char **arg, int del, int family) {
    neigh_entry n;
    memset(&n, 0, sizeof n);
    n.id = arg_int(arg[2]);
    str2mac(n.dmac, arg[4]);
    n.vrf = arg_int(arg[5]);
    str2mac(n.smac, arg[6]);
    n.port = arg_int(arg[7]);
    n.aclport = n.port;
    n.cmd = kNeighPort;
    host_route(family, n.vrf, arg[3], n.id, del);
    neigh_write(&n, del);
    return 0;
}

// pwhenei4/pwhenei6: as neigh plus aclport, outer MACs and the two labels.
int pwhe_cmd(char **arg, int del, int family) {
    neigh_entry n;
    memset(&n, 0, sizeof n);
    n.id = arg_int(arg[2]);
    str2mac(n.dmac, arg[4]);
    n.vrf = arg_int(arg[5]);
    str2mac(n.smac, arg[6]);
    n.port = arg_int(arg[7]);
    n.aclport = arg_int(arg[8]);
    str2mac(n.dmac2, arg[9]);
    str2mac(n.smac2, arg[10]);
    n.srcPort = arg_int(arg[11]);
    n.dstPort = arg_int(arg[12]);
    n.cmd = kNeighPw;
    host_route(family, n.vrf, arg[3], n.id, del);
    neigh_write(&n, del);
    return 0;
}

}  // namespace

QX_CMD(neigh4) {
    return neigh_cmd(arg, del, 4);
}

QX_CMD(neigh6) {
    return neigh_cmd(arg, del, 6);
}

QX_CMD(pwhenei4) {
    return pwhe_cmd(arg, del, 4);
}

QX_CMD(pwhenei6) {
    return pwhe_cmd(arg, del, 6);
}

// labsnei: a label stack of up to ten labels; no route and no VRF record.
QX_CMD(labsnei) {
    neigh_entry n;
    memset(&n, 0, sizeof n);
    n.id = arg_int(arg[2]);
    str2mac(n.dmac, arg[3]);
    n.vrf = arg_int(arg[4]);
    str2mac(n.smac, arg[5]);
    n.port = arg_int(arg[6]);
    n.aclport = arg_int(arg[7]);
    n.instance = arg_int(arg[8]);
    n.dstPort = arg_int(arg[9]);
    n.srcPort = arg_int(arg[10]);
    for (int i = 0; i < 4; i++) {
        n.srcAddr[i] = (uint32_t)arg_int(arg[11 + i]);
        n.dstAddr[i] = (uint32_t)arg_int(arg[15 + i]);
    }
    n.cmd = kNeighLabels;
    neigh_write(&n, del);
    return 0;
}
