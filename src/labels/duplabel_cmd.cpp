// duplabel: the command thread's side (the packet side is in duplabel.cpp).
#include "base/args.h"
#include "base/atomics.h"
#include "base/wire.h"
#include "containers/table.h"
#include "labels/mpls.h"
#include "multicast/records.h"
#include "routing/vrf.h"

void mlabel_copy(const mpls_entry *r, mpls_entry *next) { live_move(next, r, sizeof *next); }

mpls_entry *mlabel_touch(char **arg, int cmd, int family) {
    int32_t label = arg_int(arg[4]);
    mpls_entry *r = label_find(label);
    if (r == nullptr) {
        mpls_entry n{};
        n.label = label;
        n.cmd = cmd;
        n.vrf = arg_int(arg[2]);
        n.ip = family;
        flood_init(&n.flood);
        return static_cast<mpls_entry *>(table_add(&mpls_table, &n));
    }
    // A label installed by another command has no list; give it an empty one
    // so that flood records have somewhere to go. Its action is not changed,
    // so nothing replicates until a replication command makes it kLabDup or
    // kLabBier.
    if (!table_ready(&r->flood)) flood_init(&r->flood);
    return r;
}

// Like every multicast command, a replicating label command makes sure the
// VRF of token 2 exists (even on "del"): local delivery goes there.
static void dup_vrf(char **arg, int family) {
    int vrf = arg_int(arg[2]);
    if (family == 4) vrf4_init(vrf);
    else vrf6_init(vrf);
}

static int duplabel(char **arg, int del, int family) {
    dup_vrf(arg, family);
    mpls_entry *r = mlabel_touch(arg, kLabDup, family);
    flood_entry f{};
    f.type = kFloodLabel;
    f.target = arg_int(arg[7]);
    f.label = arg_int(arg[8]);
    flood_set(&r->flood, &f, del);
    return 0;
}

static int duplabloc(char **arg, int del, int family) {
    dup_vrf(arg, family);
    mpls_entry *r = mlabel_touch(arg, kLabDup, family);
    if (ld_rlx(r->cmd) == kLabDup) {
        // The flag alone: replication reads it once a frame.
        st_rel(r->swap, del ? 0 : 1);
        return 0;
    }
    // Another action becomes replication: a new record with the list
    // (mlabel_touch made sure there is one) and the flag.
    mpls_entry n;
    mlabel_copy(r, &n);
    n.swap = del ? 0 : 1;
    n.cmd = kLabDup;
    table_add(&mpls_table, &n);
    return 0;
}

QX_CMD(duplabel4) { return duplabel(arg, del, 4); }
QX_CMD(duplabel6) { return duplabel(arg, del, 6); }
QX_CMD(duplabloc4) { return duplabloc(arg, del, 4); }
QX_CMD(duplabloc6) { return duplabloc(arg, del, 6); }
