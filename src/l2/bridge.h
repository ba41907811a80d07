// Bridge switching.
#pragma once

#include "pipeline/pipeline.h"

// Switch the frame in bridge domain bridge: the MAC pair is in headerBuf,
// ps->pos is the position of the frame's ethertype field (Q - 2).
// portFrame: the frame is a bridge-mode port's own received frame, whose
// IPv4/IPv6 first pass the port's bridged-IP checks; frames delivered by a
// carrier (behind 0x6558, a pseudowire label, a route) do not.
int bridge_rx(packetContext *ctx, pktState *ps, int bridge, bool portFrame);

// bridge_rx of a bridge-mode port's own frame (portFrame), for a caller
// that has read its ethertype ethtyp at ps->pos inside the frame and holds
// the port's record rec.
int bridge_port(packetContext *ctx, pktState *ps, port2vrf_entry *rec, int bridge, int ethtyp);

// Tokens 2 and 3 of every bridge station command (bridge id, station MAC)
// into the record's key words.
void station_read(bridge_entry &r, char **arg);
