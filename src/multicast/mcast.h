// IP multicast in local delivery.
#pragma once

#include "pipeline/pipeline.h"
#include "routing/ipinfo.h"

// PKT_CONT when (group, source) has no multicast route in the VRF.
int mcast4_local(packetContext *ctx, pktState *ps, vrf2rib_entry *vrf, ip4Info *ip);
int mcast6_local(packetContext *ctx, pktState *ps, vrf2rib_entry *vrf, ip6Info *ip);
