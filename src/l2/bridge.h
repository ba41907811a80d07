// Bridge switching.
#pragma once

#include "pipeline/pipeline.h"

// Switch the frame in bridge domain bridge: the MAC pair is in headerBuf,
// ps->pos is the position of the frame's ethertype field (Q - 2).
// portFrame: the frame is a bridge-mode port's own received frame, whose
// IPv4/IPv6 first pass the port's bridged-IP checks; frames delivered by a
// carrier (behind 0x6558, a pseudowire label, a route) do not.
int bridge_rx(packetContext *ctx, pktState *ps, int bridge, bool portFrame);
