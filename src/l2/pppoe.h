// PPPoE session frames (ethertype 0x8864).
#pragma once

#include "pipeline/pipeline.h"

int pppoe_rx(packetContext *ctx, pktState *ps);
