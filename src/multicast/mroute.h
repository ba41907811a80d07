// Multicast routes of either family: the record, its address words and
// ethertype, and the VRF it lives in, for the packet step and the commands.
#pragma once

#include "base/wire.h"
#include "quarx.h"
#include "routing/vrf.h"

template <int F>
struct mfam;

template <>
struct mfam<4> {
    using route = mroute4_entry;
    static const int words = 1;
    static const int ethtyp = kEthIpv4;
    static vrf2rib_entry *vrf(int v) { return vrf4_init(v); }
};

template <>
struct mfam<6> {
    using route = mroute6_entry;
    static const int words = 4;
    static const int ethtyp = kEthIpv6;
    static vrf2rib_entry *vrf(int v) { return vrf6_init(v); }
};
