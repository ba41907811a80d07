// Next-hop groups: a route whose next hop names a group spreads its flows
// over the group's members by the frame's flow hash. The hash picks one of
// a fixed number of buckets and each bucket names a member, the members
// holding buckets in proportion to their weights. A group is replaced
// whole (a new record in one store, the old one freed after its readers
// left); the writer builds the new record's buckets from the old one so
// that a bucket keeps its member unless that member left or now holds more
// than its share: a member that goes away takes only its own flows along.
#pragma once

#include <cstdint>

#include "containers/table.h"
#include "quarx.h"

// Group ids start just above the neighbour range the greeting announces
// (neirange ends at 2^30 - 1): a route4/route6 next hop from here on names
// a group, one below names a neighbour as it always did.
constexpr int32_t kGroupFirst = 1 << 30;
// A member that hands its flows to the controller (as a local route does),
// for a next hop the controller cannot give us yet.
constexpr int32_t kGroupController = 0;
constexpr int kGroupMembers = 64;
constexpr int kGroupBucketBits = 9;
constexpr int kGroupBuckets = 1 << kGroupBucketBits;
constexpr int32_t kGroupMaxWeight = 65535;

struct nhgroup_entry {
    int32_t id;                      // the key
    int32_t members;                 // 0: the group forwards nothing
    int32_t nexthop[kGroupMembers];  // neighbour ids, each once
    int32_t weight[kGroupMembers];
    int32_t bucket[kGroupBuckets];  // the neighbour id of each bucket
};

extern table_head nhgroup_table;

// The bucket of a flow hash. The hash is a plain exclusive or of the
// flow's fields, whose low bits barely change between neighbouring flows;
// the finaliser spreads every bit of it over the bits that pick.
[[gnu::always_inline]] inline uint32_t nhgroup_slot(uint32_t h) {
    h ^= h >> 16;
    h *= 0x85ebca6bu;
    h ^= h >> 13;
    h *= 0xc2b2ae35u;
    h ^= h >> 16;
    return h >> (32 - kGroupBucketBits);
}

// The member that the flow of hash goes to, in *nexthop; false when the
// group does not exist or has no member. A published record is never
// changed, so its fields are read plainly behind the lookup's acquire.
inline bool nhgroup_pick(int32_t id, uint32_t hash, int32_t *nexthop) {
    const nhgroup_entry *g = table_get1<nhgroup_entry>(&nhgroup_table, id);
    if (g == nullptr || g->members == 0) return false;
    *nexthop = g->bucket[nhgroup_slot(hash)];
    return true;
}

// Whether a member of the group is a neighbour whose interface is port
// (the strict source check of a route through the group).
[[gnu::noinline]] bool nhgroup_on_port(int32_t id, int port);

// Writer side: the buckets of g, whose members and weights are filled,
// from those of old (null: a new group). Exposed for the tests.
void nhgroup_fill(const nhgroup_entry *old, nhgroup_entry *g);
