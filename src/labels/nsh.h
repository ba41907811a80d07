// NSH service chaining.
#pragma once

#include "pipeline/pipeline.h"

// nsh_entry cmd
enum : int {
    kNshPort = 1,
    kNshLocal = 2,
    kNshNeigh = 3,
};

// An NSH packet at ps->pos + 2 (nshpack checked by the dispatch).
int nsh_rx(packetContext *ctx, pktState *ps);
// Port mode kModeNsh: wrap the frame in NSH with the port's service path.
int nsh_connect(packetContext *ctx, pktState *ps);
