// Writer side of the multicast records: flood lists, multicast routes and
// replicating labels. Command thread only.
#pragma once

#include <cstdint>

#include "quarx.h"

// BIER header (8 bytes) and its 256-bit bit string, as one unit.
static const int kBierLen = 40;
// The header's first byte: BIFT nibble 5, version 0.
static const int kBierFirst = 0x50;

// What a replication record copies to (flood_entry type).
enum floodKind : int {
    kFloodPort = 1,       // out of a port with the record's MAC pair
    kFloodLabel = 2,      // a label in front, to a neighbour
    kFloodBierLabel = 3,  // a BIER label, the bit string cut to the record's mask
    kFloodBier = 4,       // BIER header imposed, then the IP packet
    kFloodNeigh = 5,      // to a neighbour as it is
    kFloodBierVpn = 6,    // BIER header, an inner label, then the packet
};

// BIER next-protocol values we write and deliver.
enum bierProto : int {
    kBierMplsDown = 1,  // MPLS, downstream-assigned label
    kBierMplsUp = 2,    // MPLS, upstream-assigned label
    kBierIpv4 = 4,
    kBierIpv6 = 6,
};

// A fresh, empty flood list with room for one record.
void flood_init(table_head *list);

// Add (or overwrite) the record with the key (type, target, sub); with del
// remove it. A list that was never created is left alone.
void flood_set(table_head *list, const flood_entry *rec, int del);

// Free a list whose owner was just unlinked from its table. A packet
// thread may still be replicating over it, so this waits out the table
// grace period first.
void flood_release(table_head *list);

// Eight decimal mask words from tokens first .. first + 7, most
// significant first.
void arg_bits(char **arg, int first, uint32_t *bits);

// The multicast route named by tokens 2 (VRF), 4 (group) and 5 (source) of
// the family's table, created with an empty flood list when new; its
// ingress port is set from token 6.
struct mrouteRef {
    int32_t *local;
    table_head *flood;
};
mrouteRef mroute_touch(char **arg, int family);

// The label of token 4, created when new with the given cmd, vrf = token 2,
// ip = family and an empty flood list. An existing record keeps its cmd and
// fields; it only gets a flood list if it had none.
mpls_entry *mlabel_touch(char **arg, int cmd, int family);

// A copy of the label's record r (read while packet threads count in it)
// for a change of its action: the caller sets the new fields and the
// action in it and publishes it with table_add. A label's action and the
// fields it reads never change in place together: a swap must never meet
// a replicating label's flag as its outgoing label.
void mlabel_copy(const mpls_entry *r, mpls_entry *next);
