// Bridge stations: the key a station is found by and the layout of its
// counters, shared by the switching (bridge.cpp) and the station commands
// (bridge_cmd.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "base/bytes.h"
#include "quarx.h"
#include "runtime/counters.h"

// A station's key: the bridge, then the MAC's bytes 2 to 5 and its bytes
// 0 and 1, each read big-endian (00:11:22:33:44:55 is 0x22334455, 0x11).
// The lookup takes words 0 and 1 as one value (word 0 in its low half),
// built in registers straight from the frame; the flow hash takes the
// MAC's two words.
struct stationKey {
    uint64_t w01;
    uint32_t w2;
    uint32_t flow;
};

[[gnu::always_inline]] inline stationKey station_of(int bridge, const unsigned char *mac) {
    // Bytes 0 and 1 as the low half of a 32-bit big-endian word: a 16-bit
    // swap leaves its result to be widened again for the hash and for the
    // compare, one instruction each per station. Still a 2-byte load: the
    // bytes around them were stored apart (store forwarding).
    uint32_t b01 = 0;
    memcpy(reinterpret_cast<unsigned char *>(&b01) + 2, mac, 2);
    uint32_t hi = get32(mac, 2), lo = be_swap32(b01);
    return {(uint32_t)bridge | (uint64_t)hi << 32, lo, hi ^ lo};
}

// Station counters. Both pairs of a record fit one counter slot (its four
// words), and the writer claims all four when it installs the station
// (station_write), so one compare of the record's claims word tells that
// a packet may add to its slot. A record that did not come through the
// station commands (a host's own table_add) takes the general way.
constexpr unsigned kSrcP = offsetof(bridge_entry, srcPackets), kSrcB = offsetof(bridge_entry, srcBytes);
constexpr unsigned kDstP = offsetof(bridge_entry, dstPackets), kDstB = offsetof(bridge_entry, dstBytes);
static_assert((1u << counters::word_of(kSrcP) | 1u << counters::word_of(kSrcB) | 1u << counters::word_of(kDstP) |
               1u << counters::word_of(kDstB)) == 15,
              "the four station counters take the four words of one slot");
constexpr uint64_t kStationClaims = counters::claim_lane(counters::word_of(kSrcP), kSrcP + 1) |
                                    counters::claim_lane(counters::word_of(kSrcB), kSrcB + 1) |
                                    counters::claim_lane(counters::word_of(kDstP), kDstP + 1) |
                                    counters::claim_lane(counters::word_of(kDstB), kDstB + 1);
