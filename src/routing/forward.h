// IPv4 and IPv6 forwarding inside a VRF.
#pragma once

#include "pipeline/ipinfo.h"
#include "pipeline/pipeline.h"

// Route the packet whose IP header is at ps->pos + 2 in VRF vrf. Used by
// the ethertype dispatch (the port's VRF), MPLS disposition, NSH, SRv6
// endpoints and policy routing. Returns a verdict.
int route4_rx(packetContext *ctx, pktState *ps, int vrf);
int route6_rx(packetContext *ctx, pktState *ps, int vrf);
// The same from the ethertype dispatch, in the VRF of the receiving port's
// record ps->rec, whose configured steps ps->feat names.
int route4_port_rx(packetContext *ctx, pktState *ps, int vrf);
int route6_port_rx(packetContext *ctx, pktState *ps, int vrf);
