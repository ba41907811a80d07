// Bridge switching.
#pragma once

#include "pipeline/pipeline.h"

// Switch the frame in bridge domain bridge: the MAC pair is in headerBuf,
// ps->pos is the position of the frame's ethertype field (Q - 2).
int bridge_rx(packetContext *ctx, pktState *ps, int bridge);
