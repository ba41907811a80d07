// MPLS label switching.
#pragma once

#include "containers/table.h"
#include "pipeline/pipeline.h"

// What a local label does with a frame (mpls_entry cmd).
enum labelAction : int {
    kLabLocal = 1,     // pop; route at the bottom, else walk on
    kLabPop = 2,       // pop and send to the next hop
    kLabSwap = 3,
    kLabPwPort = 4,    // pseudowire end: out of a port
    kLabPwBridge = 5,  // pseudowire into a bridge
    kLabPunt = 6,
    kLabDup = 7,       // replicate, optionally deliver as 1
    kLabBier = 8,
    kLabVpn = 9,       // swap and push
    kLabPwHead = 10,   // pseudowire head-end: receive again on a port
};

// Every 20-bit label has a direct slot (table_getd): the walk finds a
// label's record with one load.
constexpr int kLabelDirect = 1 << 20;
extern void *labelDirect[kLabelDirect];

[[gnu::always_inline]] inline mpls_entry *label_find(int32_t label) {
    return table_getd<mpls_entry>(&mpls_table, labelDirect, label);
}

// The label walk from the label entry at ps->pos + 2 (mplspack was checked
// and the MPLS counters added by the dispatch). NSH delivery enters here
// directly, without either.
int mpls_rx(packetContext *ctx, pktState *ps);

// Command thread only: store a label record whole (or with del remove the
// record of rec->label). A replication list the old record owned is not
// part of the new one; it is released once readers are done with it.
void mpls_write(mpls_entry *rec, int del);
