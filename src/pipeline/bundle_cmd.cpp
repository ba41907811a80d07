// bundle: the command thread's side (the packet side is in bundle.cpp).
#include <cstring>

#include "base/args.h"
#include "base/atomics.h"
#include "pipeline/ports.h"
#include "runtime/counters.h"

// portbundle <bundle> <slot> <member>: one slot per command; the counters
// and the other slots of the record stay. A hairpin of the same number
// becomes a bundle whole: its slots with the new member in a new record.
QX_CMD(portbundle) {
    int id = arg_int(arg[2]);
    if (del) {
        table_del(&bundle_table, &id);
        port_summary_update(id);
        return 0;
    }
    int slot = arg_int(arg[3]) & 15;
    int member = arg_int(arg[4]);
    bundle_entry *b = table_get1<bundle_entry>(&bundle_table, id);
    if (b == nullptr || b->cmd != kBundle) {
        bundle_entry r;
        memset(&r, 0, sizeof r);
        if (b != nullptr) memcpy(r.members, b->members, sizeof r.members);
        r.id = id;
        r.cmd = kBundle;
        r.members[slot] = member;
        table_add(&bundle_table, &r);
        port_summary_update(id);
        return 0;
    }
    st_rel(b->members[slot], member);
    return 0;
}

// hairpin <port> <peer>: the peer in every slot, so any flow hash leads to it.
QX_CMD(hairpin) {
    bundle_entry r;
    memset(&r, 0, sizeof r);
    r.id = arg_int(arg[2]);
    if (del) {
        table_del(&bundle_table, &r);
        port_summary_update(r.id);
        return 0;
    }
    r.cmd = kHairpin;
    int peer = arg_int(arg[3]);
    for (int i = 0; i < 16; i++) r.members[i] = peer;
    table_add(&bundle_table, &r);
    port_summary_update(r.id);
    return 0;
}

// bundlevlan/bundleqinq <member port> <vlan> <subinterface>: only the
// ingress mapping of one member; the egress side is an ordinary
// subinterface whose parent is the bundle.
QX_CMD(bundlevlan) {
    vlanin_entry r;
    memset(&r, 0, sizeof r);
    r.port = arg_int(arg[2]);
    r.vlan = arg_int(arg[3]);
    r.id = arg_int(arg[4]);
    if (del) table_del(&vlanin_table, &r);
    else table_add(&vlanin_table, &r);
    return 0;
}

QX_CMD(bundleqinq) { return cmd_bundlevlan(ctx, arg, del); }
