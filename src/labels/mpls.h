// MPLS label switching.
#pragma once

#include "pipeline/pipeline.h"

// The label walk from the label entry at ps->pos + 2 (mplspack was checked
// and the MPLS counters added by the dispatch). NSH delivery enters here
// directly, without either.
int mpls_rx(packetContext *ctx, pktState *ps);

// Command thread only: store a label record whole (or with del remove the
// record of rec->label). A replication list the old record owned is not
// part of the new one; it is released once readers are done with it.
void mpls_write(mpls_entry *rec, int del);
