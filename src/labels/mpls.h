// MPLS label switching.
#pragma once

#include "pipeline/pipeline.h"

// The label walk from the label entry at ps->pos + 2 (mplspack was checked
// and the MPLS counters added by the dispatch).
int mpls_rx(packetContext *ctx, pktState *ps);
