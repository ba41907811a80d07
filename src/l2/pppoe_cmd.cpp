// pppoe: the command thread's side (the packet side is in pppoe.cpp).
#include <cstring>

#include "base/args.h"
#include "base/atomics.h"
#include "base/bytes.h"
#include "containers/table.h"
#include "l2/pppoe.h"
#include "routing/neighbours.h"
#include "routing/protomap.h"
#include "runtime/counters.h"

namespace {

// The session record and its neighbour are added, or removed, together.
int session_write(pppoe_entry &s, neigh_entry &n, int del) {
    if (del) {
        table_del(&pppoe_table, &s);
        table_del(&neigh_table, &n);
        return 0;
    }
    table_add(&neigh_table, &n);
    table_add(&pppoe_table, &s);
    return 0;
}

}  // namespace

// pppoe <aclport> <port> <neighbour> <vrf> <session> <dmac> <smac>
QX_CMD(pppoe) {
    pppoe_entry s;
    neigh_entry n;
    memset(&s, 0, sizeof s);
    memset(&n, 0, sizeof n);
    s.aclport = arg_int(arg[2]);
    s.port = arg_int(arg[3]);
    s.neighbor = arg_int(arg[4]);
    s.session = arg_int(arg[6]);
    n.id = s.neighbor;
    n.vrf = arg_int(arg[5]);
    n.cmd = kNeighPppoe;
    n.port = s.port;
    n.aclport = s.aclport;
    n.instance = s.session;
    str2mac(n.dmac, arg[7]);
    str2mac(n.smac, arg[8]);
    return session_write(s, n, del);
}

// pppwhe <aclport> <neighbour port> <session port> <neighbour> <vrf> <session>
//        <dmac> <smac> <dmac2> <smac2> <transport label> <pseudowire label>
QX_CMD(pppwhe) {
    pppoe_entry s;
    neigh_entry n;
    memset(&s, 0, sizeof s);
    memset(&n, 0, sizeof n);
    s.aclport = arg_int(arg[2]);
    s.port = arg_int(arg[4]);
    s.neighbor = arg_int(arg[5]);
    s.session = arg_int(arg[7]);
    n.id = s.neighbor;
    n.vrf = arg_int(arg[6]);
    n.cmd = kNeighPppoePw;
    n.port = arg_int(arg[3]);
    n.aclport = s.aclport;
    n.instance = s.session;
    str2mac(n.dmac, arg[8]);
    str2mac(n.smac, arg[9]);
    str2mac(n.dmac2, arg[10]);
    str2mac(n.smac2, arg[11]);
    n.srcPort = arg_int(arg[12]);
    n.dstPort = arg_int(arg[13]);
    return session_write(s, n, del);
}
