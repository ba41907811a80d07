// Why a frame was dropped or punted under the budget. Every drop and
// budgeted punt of the packet path names one of these reasons; they are
// counted per receiving port in a copy per packet thread, beside the port
// counters, and summed when read, so an operator can tell what made
// dropPackets rise. The reason travels from the step that decided to the
// place that counts inside the verdict (pipeline.h); drops on the way out,
// where no verdict goes back, are counted where they happen.
#pragma once

#include <cstdint>

#include "quarx.h"
#include "runtime/worker.h"

// X(enumerator, console name)
#define QX_DROP_REASONS(X)                       \
    X(DR_OTHER, "other")                         \
    X(DR_SHORT_FRAME, "short-frame")             \
    X(DR_BAD_HEADER, "bad-header")               \
    X(DR_NO_PORT, "no-port")                     \
    X(DR_PORT_MODE, "port-mode")                 \
    X(DR_UNKNOWN_VLAN, "unknown-vlan")           \
    X(DR_NO_VRF, "no-vrf")                       \
    X(DR_NO_ROUTE, "no-route")                   \
    X(DR_NULL_ROUTE, "null-route")               \
    X(DR_TTL_EXPIRED, "ttl-expired")             \
    X(DR_MTU_EXCEEDED, "mtu-exceeded")           \
    X(DR_FRAGMENT, "fragment")                   \
    X(DR_NO_NEIGHBOUR, "no-neighbour")           \
    X(DR_RPF_FAIL, "rpf-fail")                   \
    X(DR_UNKNOWN_LABEL, "unknown-label")         \
    X(DR_UNKNOWN_ETHERTYPE, "unknown-ethertype") \
    X(DR_NO_SESSION, "no-session")               \
    X(DR_NO_TUNNEL, "no-tunnel")                 \
    X(DR_NO_SERVICE, "no-service")               \
    X(DR_NO_STATION, "no-station")               \
    X(DR_ACL_DENY, "acl-deny")                   \
    X(DR_PBR_DROP, "pbr-drop")                   \
    X(DR_POLICER, "policer")                     \
    X(DR_COPP, "copp")                           \
    X(DR_BAD_SGT, "bad-sgt")                     \
    X(DR_NO_BUFFER, "no-buffer")                 \
    X(DR_EGRESS_POLICER, "egress-policer")       \
    X(DR_EGRESS_ROOM, "egress-room")             \
    X(DR_NO_ENCAP, "no-encap")                   \
    X(DR_NO_GROUP, "no-group")

enum dropReason : uint8_t {
#define QX_DROP_ENUM(e, name) e,
    QX_DROP_REASONS(QX_DROP_ENUM)
#undef QX_DROP_ENUM
        kDropReasons
};

extern const char *const kDropName[kDropReasons];

// Count a reason on the port whose exported counters are stat; punted: a
// budgeted punt that got through, else a drop.
[[gnu::cold]] void drops_count(const ifaceStat_entry *stat, dropReason r, bool punted);

// A drop on the way out, on the port ctx received the frame on. Out of
// line: the inlined transmit path keeps nothing live for it.
[[gnu::cold, gnu::noinline]] void drops_egress(const packetContext *ctx, dropReason r);

// Sum over the packet threads of a port's reason; port -1: frames of no
// registered port (the controller's).
struct dropSum {
    int64_t dropped, punted;
};
dropSum drops_total(int port, dropReason r);

// A host may hand a record of its own as a frame's stat (a per-thread copy
// it folds itself), which the port registry does not know: the receive
// path tells the drops here which port the frame came in on, so that its
// reasons still count on that port. Per thread (self.dropsLast, worker.h):
// one frame at a time.
inline void drops_frameOf(const ifaceStat_entry *stat, int port) { self.dropsLast = {stat, port}; }

// initContext: the calling thread gets its copy (once).
void drops_register();
