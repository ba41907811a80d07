// Next hops: the readers' lookup and the way every packet reaches one.
#pragma once

#include <cstddef>
#include <cstring>

#include "base/atomics.h"
#include "containers/table.h"
#include "pipeline/ports.h"
#include "quarx.h"
#include "routing/tunnel.h"
#include "runtime/counters.h"

// The destination and source MACs of a neighbour are one 12-byte pair, as
// on the wire.
static_assert(offsetof(neigh_entry, smac) == offsetof(neigh_entry, dmac) + 6, "MAC pair");

// How a neighbour is reached (neigh_entry cmd). A kind not named here
// (those between kNeighIpip and kNeighAmt too) sends nothing.
enum neighKind : int {
    kNeighPort = 1,   // the MAC pair on the port itself
    kNeighPppoe = 2,  // a PPPoE session
    kNeighGre = 3,
    kNeighL2tp = 4,  // L2TPv2 over UDP
    kNeighIpip = 5,
    kNeighAmt = 9,
    kNeighGtp = 10,
    kNeighL2tp3 = 11,  // L2TPv3 over IP
    kNeighTmux = 12,
    kNeighPw = 13,       // an Ethernet pseudowire's labels
    kNeighLabels = 14,   // a label stack
    kNeighPppoePw = 15,  // a PPPoE session inside a pseudowire
};

// The kinds whose headers neigh_encap builds.
constexpr bool neigh_has_encap(int kind) {
    return (kind >= kNeighPppoe && kind <= kNeighIpip) || (kind >= kNeighAmt && kind <= kNeighPppoePw);
}

// Neighbour ids below this have a direct slot (table_getd): the packet
// path finds its next hop with one load.
constexpr int kNeighDirect = 1 << 16;
extern void *neighDirect[kNeighDirect];

[[gnu::always_inline]] inline neigh_entry *neigh_find(int id) {
    return table_getd<neigh_entry>(&neigh_table, neighDirect, id);
}

// The rest of neigh_send: a neighbour behind another port than its ACL
// port, or one with an encapsulation (port and cmd as read there).
[[gnu::noinline]] void neigh_other(packetContext *ctx, neigh_entry *neigh, int pos, int size, int ethtyp, int aclport,
                                   portView acl, int port, int cmd);

// send2neigh with the neighbour's ACL port (its logical interface), as
// the caller read it once, and that port's view already in hand; when it
// is the port the frame leaves by, egress uses the same view instead of
// looking the record up again.
[[gnu::always_inline]] inline void neigh_send(packetContext *ctx, neigh_entry *neigh, int pos, int size, int ethtyp,
                                              int aclport, portView acl) {
    cnt_pair(neigh, neigh->packets, neigh->bytes, size);
    int port = ld_rlx(neigh->port);
    int cmd = ld_rlx(neigh->cmd);
    // The neighbour's own MAC pair goes onto the frame; a traced frame
    // shows the neighbour on the port's slow way.
    if (__builtin_expect(aclport == port && cmd == kNeighPort, 1)) {
        subif_send(ctx, port, pos, size, ethtyp, acl, neigh->dmac, neigh);
        return;
    }
    neigh_other(ctx, neigh, pos, size, ethtyp, aclport, acl, port, cmd);
}

// send2neigh itself, inline for the packet path's own callers.
[[gnu::always_inline]] inline void neigh_out(packetContext *ctx, neigh_entry *neigh, int pos, int size, int ethtyp) {
    int aclport = ld_rlx(neigh->aclport);
    neigh_send(ctx, neigh, pos, size, ethtyp, aclport, port_view(aclport));
}
