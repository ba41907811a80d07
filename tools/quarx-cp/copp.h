// Neighbour discovery the data plane punts unpoliced (ARP has no IP
// header for its rules, ND goes to multicast addresses): quarx-cp polices
// it per port before it reaches the kernel, so one port's storm leaves the
// other ports' resolution alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>

namespace cp {

// An ARP frame, or an ICMPv6 router/neighbour solicitation,
// advertisement or redirect right after the IPv6 header.
bool is_neighbour_discovery(const uint8_t *eth, size_t len);

struct ndPolicer {
    double rate = 1000;  // frames per second per port; below 0 unpoliced
    struct bucket {
        double tokens, at;
    };
    std::unordered_map<int, bucket> ports;
    uint64_t dropped = 0;
};

// Takes one frame of port from its bucket (a second's worth deep); false,
// counted, when the bucket is empty.
bool nd_police(ndPolicer &p, int port, double now);

}  // namespace cp
