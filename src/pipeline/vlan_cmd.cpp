// vlan: the command thread's side (the packet side is in vlan.cpp).
#include <cstring>

#include "base/args.h"
#include "base/atomics.h"
#include "base/bytes.h"
#include "base/wire.h"
#include "pipeline/ports.h"
#include "runtime/counters.h"

static void vlan_install(int del, vlanin_entry *in, vlanout_entry *out) {
    if (del) {
        table_del(&vlanin_table, in);
        table_del(&vlanout_table, out);
        port_summary_update(out->id);
        return;
    }
    // Egress first: by the time frames are demultiplexed to the
    // subinterface, replies sent to it already find their tags.
    table_add(&vlanout_table, out);
    port_summary_update(out->id);
    table_add(&vlanin_table, in);
}

// portvlan <subinterface> <parent> <vlan>
QX_CMD(portvlan) {
    vlanin_entry in;
    vlanout_entry out;
    memset(&in, 0, sizeof in);
    memset(&out, 0, sizeof out);
    int sub = arg_int(arg[2]), parent = arg_int(arg[3]), vlan = arg_int(arg[4]);
    in.vlan = vlan;
    in.port = parent;
    in.id = sub;
    out.id = sub;
    out.vlan = vlan;
    out.port = parent;
    vlan_install(del, &in, &out);
    return 0;
}

// portqinq <subinterface> <physical port> <outer subinterface> <outer vlan> <inner vlan>
QX_CMD(portqinq) {
    vlanin_entry in;
    vlanout_entry out;
    memset(&in, 0, sizeof in);
    memset(&out, 0, sizeof out);
    int sub = arg_int(arg[2]), phys = arg_int(arg[3]), outerSub = arg_int(arg[4]);
    int outerVlan = arg_int(arg[5]), innerVlan = arg_int(arg[6]);
    in.vlan = innerVlan;
    in.port = outerSub;
    in.id = sub;
    out.id = sub;
    out.vlan = innerVlan;
    out.outerVlan = outerVlan;
    out.port = phys;
    out.outerId = outerSub;
    vlan_install(del, &in, &out);
    return 0;
}
