// Tunnel records as the commands build them, and the termination of one
// matched record, shared by the IP tunnels and the bridge tunnel members.
#pragma once

#include <cstdint>

#include "pipeline/pipeline.h"

// What a tunnel record's cmd says to strip.
enum tunKind {
    kTunGre = 1,
    kTunL2tp = 2,
    kTunVxlan = 3,
    kTunIpip = 4,
    kTunEtherip = 5,
    kTunEthUdp = 6,  // Ethernet in plain UDP
    kTunAmt = 10,
    kTunGtp = 11,
    kTunL2tp3 = 12,
    kTunTmux = 13,
    kTunEoip = 14,
    kTunEthIp = 15,  // Ethernet directly in IP
    // Not a tunnel: the way to a VXLAN or Ethernet-in-UDP member's record
    // for frames from any UDP source port. Keyed with source port 0 (never
    // a sender's port on the wire); nexthop holds the member record's
    // source port. Standard VTEPs pick the source port from a hash of the
    // inner flow, so a member cannot be found by the exact pair alone.
    kTunAnySport = 16,
};

// A tunnel record of either family in one shape (an IPv4 address in the
// first word). Fields mean what they mean in tun4_entry: the addresses and
// ports are those of received packets.
struct tunRec {
    int32_t srcPort;
    int32_t dstPort;
    uint32_t srcAddr[4];
    uint32_t dstAddr[4];
    int32_t proto;
    int32_t cmd;
    int32_t aclport;
    int32_t nexthop;
};

// Command thread: store the record in the VRF's tunnels of that family
// (4 or 6), or with del remove the record of its key. Counters start at 0.
// Records of the UDP member kinds also keep the source-port-free way to
// them (kTunAnySport): the first member of a (remote, local, local port)
// owns it, and when that member goes another one of the same key, if any,
// takes it over.
void tunrec_write(vrf2rib_entry *vrf, int family, const tunRec *t, int del);

// The member kinds a UDP frame from any source port of their remote may
// reach (through their kTunAnySport record).
inline bool member_udp(int cmd) { return cmd == kTunVxlan || cmd == kTunEthUdp; }

// Strip the headers of a matched tunnel of kind cmd from the packet whose
// outer IP header ends at t, and re-enter the pipeline on aclport
// (PKT_RELOOP with ps set), or punt or drop the outer packet.
int tunnel_strip(packetContext *ctx, pktState *ps, int t, int cmd, int proto, int aclport);
