// Bridge switching.
#pragma once

#include "pipeline/pipeline.h"

// bridge_rx of a bridge-mode port's own frame (portFrame), for a caller
// that has read its ethertype ethtyp at ps->pos inside the frame and holds
// the port's record rec.
int bridge_port(packetContext *ctx, pktState *ps, port2vrf_entry *rec, int bridge, int ethtyp);

// Tokens 2 and 3 of every bridge station command (bridge id, station MAC)
// into the record's key words.
void station_read(bridge_entry &r, char **arg);
