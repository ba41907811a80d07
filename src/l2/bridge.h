// Bridge switching.
#pragma once

#include "pipeline/pipeline.h"

// How a station is reached (bridge_entry cmd). The tunnel members come
// last, so that one comparison tells them from the other kinds.
enum stationKind : int {
    kStationPort = 1,    // out of a port (bridgemac)
    kStationVpls = 2,    // through a VPLS pseudowire (bridgevpls)
    kStationRouted = 3,  // through a neighbour's own encapsulation (routedmac)
    // Tunnel members (bridge_tunnel_out): the frame inside an IP tunnel.
    kStationVxlan = 4,
    kStationEthUdp = 5,  // Ethernet in plain UDP
    kStationEthIp = 6,   // Ethernet directly in IP
    kStationEtherip = 7,
    kStationEoip = 8,
};
constexpr int kStationTunnelFirst = kStationVxlan;
constexpr int kStationTunnelLast = kStationEoip;

// bridge_rx of a bridge-mode port's own frame (portFrame), for a caller
// that has read its ethertype ethtyp at ps->pos inside the frame and holds
// the port's record rec.
int bridge_port(packetContext *ctx, pktState *ps, port2vrf_entry *rec, int bridge, int ethtyp);

// Tokens 2 and 3 of every bridge station command (bridge id, station MAC)
// into the record's key words.
void station_read(bridge_entry &r, char **arg);

// A tunnel member's way out (a station of kind kStationTunnelFirst to
// kStationTunnelLast): the Ethernet frame has its header re-created at
// ps->pos - 12 (MACs) and ps->pos (ethertype). The way back is the tunnel
// termination of the member's tunnel record (tunnel_strip), on the
// member's virtual port.
int bridge_tunnel_out(packetContext *ctx, pktState *ps, bridge_entry *dst);
