// polka: the command thread's side (the packet side is in polka.cpp).
#include <cstring>

#include "base/args.h"
#include "base/atomics.h"
#include "base/bytes.h"
#include "base/wire.h"
#include "containers/table.h"
#include "labels/polka.h"
#include "pipeline/handoff.h"
#include "routing/neighbours.h"
#include "routing/vrf.h"
#include "runtime/counters.h"

extern "C" QX_API void crc16mktab(uint32_t *table, uint32_t poly) {
    // MSB first, not reflected; only the low 16 bits of the polynomial
    // matter (its x^16 term is the bit shifted out).
    for (uint32_t i = 0; i < 256; i++) {
        uint32_t x = i << 8;
        for (int j = 0; j < 8; j++) x = (x & 0x8000) ? (x << 1) ^ poly : x << 1;
        table[i] = x & 0xffff;
    }
}

namespace {

// polkaidx / mpolkaidx <index> <vrf> <nexthop>: the VRF record is made even
// by a del.
int index_cmd(char **arg, int del, bool multicast) {
    int v = arg_int(arg[3]);
    vrf2rib_entry *vrf = multicast ? vrf6_init(v) : vrf4_init(v);
    polka_entry r;
    memset(&r, 0, sizeof r);
    r.index = arg_int(arg[2]);
    r.nexthop = arg_int(arg[4]);
    if (del) table_del(&vrf->polka, &r);
    else table_add(&vrf->polka, &r);
    return 0;
}

// polkapoly / mpolkapoly <port> <polynomial>: only the table is kept.
int poly_cmd(char **arg, int del, table_head *tab) {
    polkaPoly_entry r;
    memset(&r, 0, sizeof r);
    r.port = arg_int(arg[2]);
    if (del) {
        table_del(tab, &r);
        return 0;
    }
    crc16mktab(r.table, (uint32_t)arg_int(arg[3]));
    table_add(tab, &r);
    return 0;
}

}  // namespace

QX_CMD(polkaidx) { return index_cmd(arg, del, false); }

QX_CMD(mpolkaidx) { return index_cmd(arg, del, true); }

QX_CMD(polkapoly) { return poly_cmd(arg, del, &polkaPoly_table); }

QX_CMD(mpolkapoly) { return poly_cmd(arg, del, &mpolkaPoly_table); }
