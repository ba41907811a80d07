// nsh: the command thread's side (the packet side is in nsh.cpp).
#include <cstring>

#include "base/args.h"
#include "base/atomics.h"
#include "base/bytes.h"
#include "base/wire.h"
#include "containers/table.h"
#include "labels/mpls.h"
#include "labels/nsh.h"
#include "routing/forward.h"
#include "routing/neighbours.h"
#include "runtime/counters.h"

namespace {

int nsh_write(nsh_entry &r, int del) {
    if (del) table_del(&nsh_table, &r);
    else table_add(&nsh_table, &r);
    return 0;
}

void nsh_key(nsh_entry &r, char **arg) {
    memset(&r, 0, sizeof r);
    r.sp = arg_int(arg[2]);
    r.si = arg_int(arg[3]);
}

int32_t path_word(const char *spi, const char *si) {
    return (int32_t)(((uint32_t)arg_int(spi) << 8) | (uint32_t)arg_int(si));
}

}  // namespace

// nshifc <spi> <si> <port> <smac> <dmac> <new spi> <new si>
QX_CMD(nshifc) {
    nsh_entry r;
    nsh_key(r, arg);
    r.cmd = kNshPort;
    r.target = arg_int(arg[4]);
    str2mac(r.smac, arg[5]);
    str2mac(r.dmac, arg[6]);
    r.next = path_word(arg[7], arg[8]);
    return nsh_write(r, del);
}

// nshnei <spi> <si> <neighbour> <new spi> <new si>
QX_CMD(nshnei) {
    nsh_entry r;
    nsh_key(r, arg);
    r.cmd = kNshNeigh;
    r.target = arg_int(arg[4]);
    r.next = path_word(arg[5], arg[6]);
    return nsh_write(r, del);
}

// nshloc <spi> <si> <vrf>
QX_CMD(nshloc) {
    nsh_entry r;
    nsh_key(r, arg);
    r.cmd = kNshLocal;
    r.vrf = arg_int(arg[4]);
    return nsh_write(r, del);
}
