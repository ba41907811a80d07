// mpls: the command thread's side (the packet side is in mpls.cpp).
#include <cstring>

#include "base/args.h"
#include "base/atomics.h"
#include "base/bytes.h"
#include "base/wire.h"
#include "containers/table.h"
#include "labels/mpls.h"
#include "multicast/records.h"
#include "pipeline/handoff.h"
#include "routing/forward.h"
#include "routing/neighbours.h"
#include "runtime/counters.h"

namespace {
struct labelDirectAttach {
    labelDirectAttach() { table_directAttach(&mpls_table, labelDirect, kLabelDirect); }
} attachLabels;
}  // namespace

void mpls_write(mpls_entry *rec, int del) {
    table_head list;
    memset(&list, 0, sizeof list);
    mpls_entry *old = table_get1<mpls_entry>(&mpls_table, rec->label);
    if (old != nullptr) list = old->flood;
    if (del) table_del(&mpls_table, rec);
    else table_add(&mpls_table, rec);
    // Unlinked above; a replication still walking it is done before the
    // grace period of the release ends.
    if (list.data != nullptr) flood_release(&list);
}

namespace {

// Where a label command keeps its arguments: token numbers, 0 = absent
// (a form names only the tokens it reads; token 2 is the label).
struct labelForm {
    labelAction action;
    int nexthop = 0;
    int vrf = 0;
    int swap = 0;
    int swap2 = 0;
    int port = 0;
};

const labelForm kMylabel = {.action = kLabLocal, .vrf = 3};
const labelForm kUnlabel = {.action = kLabPop, .nexthop = 3};
const labelForm kLabel = {.action = kLabSwap, .nexthop = 3, .swap = 5};                // token 4 is not read
const labelForm kVpnlabel = {.action = kLabVpn, .nexthop = 3, .swap = 5, .swap2 = 6};  // token 4 is not read
const labelForm kPwhelab = {.action = kLabPwHead, .port = 3};
const labelForm kCpulabel = {.action = kLabPunt};

int label_cmd(char **arg, int del, const labelForm &f, int ip) {
    mpls_entry r;
    memset(&r, 0, sizeof r);
    r.label = arg_int(arg[2]);
    r.cmd = f.action;
    r.ip = ip;
    if (f.nexthop) r.nexthop = arg_int(arg[f.nexthop]);
    if (f.vrf) r.vrf = arg_int(arg[f.vrf]);
    if (f.swap) r.swap = arg_int(arg[f.swap]);
    if (f.swap2) r.swap2 = arg_int(arg[f.swap2]);
    if (f.port) r.port = arg_int(arg[f.port]);
    mpls_write(&r, del);
    return 0;
}

}  // namespace

QX_CMD(mylabel4) { return label_cmd(arg, del, kMylabel, 4); }
QX_CMD(unlabel4) { return label_cmd(arg, del, kUnlabel, 4); }
QX_CMD(label4) { return label_cmd(arg, del, kLabel, 4); }
QX_CMD(vpnlabel4) { return label_cmd(arg, del, kVpnlabel, 4); }

QX_CMD(mylabel6) { return label_cmd(arg, del, kMylabel, 6); }
QX_CMD(unlabel6) { return label_cmd(arg, del, kUnlabel, 6); }
QX_CMD(label6) { return label_cmd(arg, del, kLabel, 6); }
QX_CMD(vpnlabel6) { return label_cmd(arg, del, kVpnlabel, 6); }

QX_CMD(pwhelab) { return label_cmd(arg, del, kPwhelab, 0); }

QX_CMD(cpulabel) { return label_cmd(arg, del, kCpulabel, 0); }
