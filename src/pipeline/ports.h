// Inside the port pipeline: the port modes, the inline lookups every layer
// of every frame pays, and the VLAN and bundle steps that ingress and
// egress share with vlan.cpp and bundle.cpp.
#pragma once

#include <cstdint>

#include "containers/table.h"
#include "pipeline/pipeline.h"

// What a port does with received frames (port2vrf_entry cmd).
enum portMode {
    kModeNone = 0,        // dispatched by ethertype; no routing
    kModeVrf = 1,         // routed in the port's VRF
    kModeBridge = 2,      // bridged
    kModeXconnect = 3,    // Ethernet over an MPLS pseudowire
    kModeLoconnIfc = 4,   // straight out of another port
    kModeLoconnNei = 5,   // straight to a neighbour
    kModeNsh = 6,         // into a service path
};

// Whether the n bytes at off lie inside the received frame.
inline bool frame_has(const pktState *ps, int off, int n) {
    return off >= 0 && off + n <= QX_HEADROOM + ps->size;
}

// The configuration record of a (logical) port, or null.
inline port2vrf_entry *port_record(int port) {
    return table_get1<port2vrf_entry>(&port2vrf_table, port);
}

inline vlanin_entry *vlanin_find(int vlan, int port) {
    int32_t key[2] = {vlan, port};
    return table_get<vlanin_entry>(&vlanin_table, key);
}

// Fold the 32-bit flow hash to one of the 16 member slots of a bundle.
inline int bundle_slot(uint32_t h) {
    uint32_t x = (h & 0xffff) ^ (h >> 16);
    uint32_t y = (x & 0xff) ^ (x >> 8);
    return (int)((y >> 4) ^ (y & 0x0f));
}

// VLAN step of the layer loop, for the tag whose TPID is at ps->pos:
// PKT_RELOOP on the subinterface after the tag, or PKT_DROP.
int vlan_rx(packetContext *ctx, pktState *ps);

// VLAN step of send2subif: pushes the tags of *port when it is a
// subinterface and moves on to its parent. False when the frame was
// dropped on the way (egress policy of a port between the tags).
bool vlan_step(packetContext *ctx, int *port, int *pos, int size, int *ethtyp);

// Bundle step of send2subif for *port. Returns true when the frame goes on
// (with *port replaced by the chosen member, or unchanged when the port is
// no bundle); false when it is finished here: recirculated by a hairpin or
// silently dropped.
bool bundle_step(packetContext *ctx, int *port, int *pos, int size, int *ethtyp);

// Receive the frame again on port in a derived context (hairpin). The
// frame starts with its MAC addresses at start and ends at 512 + size.
// Silent when no derived context can be had.
void hairpin_recirculate(packetContext *ctx, int port, int start, int size);

// Room send2subif may write in front of the ethertype position: three
// SGT headers and two tags on the way down a QinQ subinterface, one more
// SGT header for a bundle member, and the MAC addresses.
inline constexpr int kEgressRoom = 8 + 4 + 8 + 4 + 8 + 8 + 12;
