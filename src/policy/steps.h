// The list steps of IPv4/IPv6 forwarding and of bridged IP. Each returns
// PKT_CONT to let the packet go on, or a verdict that ends it.
#pragma once

#include "pipeline/pipeline.h"
#include "routing/ipinfo.h"

// Ingress filter of the receiving port, with the inspection bypass.
int acl_in4(packetContext *ctx, pktState *ps, port2vrf_entry *port, ip4Info *ip);
int acl_in6(packetContext *ctx, pktState *ps, port2vrf_entry *port, ip6Info *ip);
// Bridged filter step (only called when the port has the list).
int acl_bridge4(packetContext *ctx, pktState *ps, port2vrf_entry *port, ip4Info *ip);
int acl_bridge6(packetContext *ctx, pktState *ps, port2vrf_entry *port, ip6Info *ip);
// Egress filter of the egress port, with the reversed inspection bypass.
int acl_out4(packetContext *ctx, pktState *ps, port2vrf_entry *port, ip4Info *ip);
int acl_out6(packetContext *ctx, pktState *ps, port2vrf_entry *port, ip6Info *ip);
// QoS classification.
int qos_in4(packetContext *ctx, pktState *ps, port2vrf_entry *port, ip4Info *ip);
int qos_in6(packetContext *ctx, pktState *ps, port2vrf_entry *port, ip6Info *ip);
int qos_out4(packetContext *ctx, pktState *ps, port2vrf_entry *port, ip4Info *ip);
int qos_out6(packetContext *ctx, pktState *ps, port2vrf_entry *port, ip6Info *ip);
// Flowspec of the VRF.
int flowspec_step4(packetContext *ctx, pktState *ps, vrf2rib_entry *vrf, ip4Info *ip);
int flowspec_step6(packetContext *ctx, pktState *ps, vrf2rib_entry *vrf, ip6Info *ip);
// NAT: translates in place and updates ip->key.
int nat_step4(packetContext *ctx, pktState *ps, vrf2rib_entry *vrf, ip4Info *ip);
int nat_step6(packetContext *ctx, pktState *ps, vrf2rib_entry *vrf, ip6Info *ip);

// Policy routing: on PKT_CONT, *out says what routing does next.
struct pbrResult {
    int mode;      // 0 or 1: route normally; 2 other VRF; 3 next hop; 4 label + next hop
    int vrf;
    int target;
    int label;
};
int pbr_step4(packetContext *ctx, pktState *ps, vrf2rib_entry *vrf, ip4Info *ip, pbrResult *out);
int pbr_step6(packetContext *ctx, pktState *ps, vrf2rib_entry *vrf, ip6Info *ip, pbrResult *out);

// Control-plane policing in local delivery: always a final verdict.
int copp_step4(packetContext *ctx, pktState *ps, vrf2rib_entry *vrf, ip4Info *ip);
int copp_step6(packetContext *ctx, pktState *ps, vrf2rib_entry *vrf, ip6Info *ip);

// Policer arithmetic shared by every step that consults a policer: false
// when the policer (vrf, dir, meter) is missing or exhausted; otherwise
// charges bytes and returns true.
bool policer_take(int vrf, int dir, int meter, int bytes);
