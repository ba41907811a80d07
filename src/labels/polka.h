// PolKA source routing.
#pragma once

#include "pipeline/pipeline.h"

int polka_rx(packetContext *ctx, pktState *ps);
