// The record types of each address family, so that the IPv4 and IPv6
// reports come from one template.
#pragma once

#include "quarx.h"

template <int F>
struct fam;

template <>
struct fam<4> {
    using route = route4_entry;
    using nat = nat4_entry;
    using tun = tun4_entry;
    using mroute = mroute4_entry;
    using insp = insp4_entry;
};

template <>
struct fam<6> {
    using route = route6_entry;
    using nat = nat6_entry;
    using tun = tun6_entry;
    using mroute = mroute6_entry;
    using insp = insp6_entry;
};
