// The list steps of IPv4/IPv6 forwarding and of bridged IP. Each returns
// PKT_CONT to let the packet go on, or a verdict that ends it (PKT_PUNTB:
// punt while the punt budget lasts, else drop; PKT_PUNT: punt regardless).
//
// Callers pass the packet's info with its key filled; port and vrf records
// are never null. Each step checks that its own list exists and does
// nothing otherwise, so a caller may call it unconditionally, except where
// noted below.
#pragma once

#include "base/checksum.h"
#include "base/wire.h"
#include "pipeline/ipinfo.h"
#include "pipeline/pipeline.h"

// Ingress filter of the receiving port, with the inspection bypass.
int acl_in4(packetContext *ctx, pktState *ps, port2vrf_entry *port, ip4Info *ip);
int acl_in6(packetContext *ctx, pktState *ps, port2vrf_entry *port, ip6Info *ip);
// Bridged filter step (only called when the port has the list).
int acl_bridge4(packetContext *ctx, pktState *ps, port2vrf_entry *port, ip4Info *ip);
int acl_bridge6(packetContext *ctx, pktState *ps, port2vrf_entry *port, ip6Info *ip);
// Egress filter of the egress port, with the reversed inspection bypass.
int acl_out4(packetContext *ctx, pktState *ps, port2vrf_entry *port, ip4Info *ip);
int acl_out6(packetContext *ctx, pktState *ps, port2vrf_entry *port, ip6Info *ip);
// QoS classification. Ingress charges the meter with the IP packet,
// egress with the frame from the ethertype field in front of the IP
// header on (written by the caller before the call).
int qos_in4(packetContext *ctx, pktState *ps, port2vrf_entry *port, ip4Info *ip);
int qos_in6(packetContext *ctx, pktState *ps, port2vrf_entry *port, ip6Info *ip);
int qos_out4(packetContext *ctx, pktState *ps, port2vrf_entry *port, ip4Info *ip);
int qos_out6(packetContext *ctx, pktState *ps, port2vrf_entry *port, ip6Info *ip);
// Flowspec of the VRF. The receiving port's flowdis4/flowdis6 is the
// caller's to check: the step does not see the receiving port, so a port
// with the setting above 0 must not call it at all.
int flowspec_step4(packetContext *ctx, pktState *ps, vrf2rib_entry *vrf, ip4Info *ip);
int flowspec_step6(packetContext *ctx, pktState *ps, vrf2rib_entry *vrf, ip6Info *ip);
// NAT: translates in place and updates ip->key, so that every later step
// sees the translated packet. Fragments and VRFs without a NAT list pass
// untouched (the step checks both; the caller may skip the call for them).
int nat_step4(packetContext *ctx, pktState *ps, vrf2rib_entry *vrf, ip4Info *ip);
int nat_step6(packetContext *ctx, pktState *ps, vrf2rib_entry *vrf, ip6Info *ip);

// Policy routing: on PKT_CONT, *out says what routing does next; the step
// sets out->mode (0 when no permit rule decided) and, for kPbrVrf, kPbrHop
// and kPbrLabel, vrf, target and label from the rule. Looking up the VRF or next hop, and
// dropping when it is absent, is the caller's part.
// What a permit rule tells routing (acl4_entry actMode, pbrResult mode).
enum pbrMode : int {
    kPbrNormal = 1,  // route normally (as does 0: no rule decided)
    kPbrVrf = 2,     // look up in another VRF
    kPbrHop = 3,     // straight to a next hop
    kPbrLabel = 4,   // to a next hop with one pushed label
};
struct pbrResult {
    int mode;  // pbrMode, or 0
    int vrf;
    int target;
    int label;
};
int pbr_step4(packetContext *ctx, pktState *ps, vrf2rib_entry *vrf, ip4Info *ip, pbrResult *out);
int pbr_step6(packetContext *ctx, pktState *ps, vrf2rib_entry *vrf, ip6Info *ip, pbrResult *out);

// Control-plane policing in local delivery: always a final verdict.
int copp_step4(packetContext *ctx, pktState *ps, vrf2rib_entry *vrf, ip4Info *ip);
int copp_step6(packetContext *ctx, pktState *ps, vrf2rib_entry *vrf, ip6Info *ip);

// The same steps by the family of the packet's info record, so that code
// written once for both families names each step once.
inline int acl_in(packetContext *c, pktState *s, port2vrf_entry *p, ip4Info *i) { return acl_in4(c, s, p, i); }
inline int acl_in(packetContext *c, pktState *s, port2vrf_entry *p, ip6Info *i) { return acl_in6(c, s, p, i); }
inline int acl_bridge(packetContext *c, pktState *s, port2vrf_entry *p, ip4Info *i) { return acl_bridge4(c, s, p, i); }
inline int acl_bridge(packetContext *c, pktState *s, port2vrf_entry *p, ip6Info *i) { return acl_bridge6(c, s, p, i); }
inline int acl_out(packetContext *c, pktState *s, port2vrf_entry *p, ip4Info *i) { return acl_out4(c, s, p, i); }
inline int acl_out(packetContext *c, pktState *s, port2vrf_entry *p, ip6Info *i) { return acl_out6(c, s, p, i); }
inline int qos_in(packetContext *c, pktState *s, port2vrf_entry *p, ip4Info *i) { return qos_in4(c, s, p, i); }
inline int qos_in(packetContext *c, pktState *s, port2vrf_entry *p, ip6Info *i) { return qos_in6(c, s, p, i); }
inline int qos_out(packetContext *c, pktState *s, port2vrf_entry *p, ip4Info *i) { return qos_out4(c, s, p, i); }
inline int qos_out(packetContext *c, pktState *s, port2vrf_entry *p, ip6Info *i) { return qos_out6(c, s, p, i); }
inline int flowspec_step(packetContext *c, pktState *s, vrf2rib_entry *v, ip4Info *i) {
    return flowspec_step4(c, s, v, i);
}
inline int flowspec_step(packetContext *c, pktState *s, vrf2rib_entry *v, ip6Info *i) {
    return flowspec_step6(c, s, v, i);
}
inline int nat_step(packetContext *c, pktState *s, vrf2rib_entry *v, ip4Info *i) { return nat_step4(c, s, v, i); }
inline int nat_step(packetContext *c, pktState *s, vrf2rib_entry *v, ip6Info *i) { return nat_step6(c, s, v, i); }
inline int pbr_step(packetContext *c, pktState *s, vrf2rib_entry *v, ip4Info *i, pbrResult *r) {
    return pbr_step4(c, s, v, i, r);
}
inline int pbr_step(packetContext *c, pktState *s, vrf2rib_entry *v, ip6Info *i, pbrResult *r) {
    return pbr_step6(c, s, v, i, r);
}
inline int copp_step(packetContext *c, pktState *s, vrf2rib_entry *v, ip4Info *i) { return copp_step4(c, s, v, i); }
inline int copp_step(packetContext *c, pktState *s, vrf2rib_entry *v, ip6Info *i) { return copp_step6(c, s, v, i); }

// MSS clamp of a TCP SYN with a positive setting. A TCP header cut short
// by the end of the packet cannot be looked at: drop. A later fragment
// carries no TCP header at all: its data is neither read as one nor
// rewritten.
template <class I>
inline int mss_step(unsigned char *b, int end, const I &ip, int mss) {
    if (ip.proto != kProtoTcp || mss <= 0 || ip.later) return PKT_CONT;
    int t = ip.l4;
    if (t + 20 > end) return pkt_dropWhy(DR_SHORT_FRAME);
    if ((b[t + 13] & 0x02) == 0) return PKT_CONT;
    if (t + 4 * (b[t + 12] >> 4) > end) return pkt_dropWhy(DR_SHORT_FRAME);
    tcp_clamp_mss(b, t, end, mss);
    return PKT_CONT;
}

// Which traffic a policer meters (policer_entry dir).
enum policerDir : int {
    kMeterQosIn = 1,   // a QoS list's permit rule, ingress
    kMeterQosOut = 2,  // the same, egress
    kMeterFlow4 = 3,   // a flowspec rule
    kMeterFlow6 = 4,
    kMeterPortIn = 5,   // a port's own rate, ingress
    kMeterPortOut = 6,  // and egress
};

// Policer arithmetic shared by every step that consults a policer: false
// when the policer (vrf, dir, meter) is missing or exhausted; otherwise
// charges bytes and returns true.
bool policer_take(int vrf, policerDir dir, int meter, int bytes);
