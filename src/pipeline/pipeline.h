// The ingress pipeline's contract with the feature steps.
//
// A feature step receives the context and the parse state of the current
// layer and answers with a verdict. The layer loop carries it out: a drop
// is counted on the receiving port from ps->pos to the frame's end, a punt
// sends the frame from ps->pos on to the controller, and a reloop starts
// the loop again with ps->port and ps->pos (a layer was consumed).
//
// Frame window: ps->pos is the offset in packetBuf of the two-byte
// ethertype field in front of the current payload (payload at pos + 2);
// the frame ends at offset 512 + ps->size.
#pragma once

#include <cstdint>

#include "quarx.h"
#include "runtime/counters.h"
#include "runtime/drops.h"
#include "runtime/trace.h"

enum pktVerdict {
    PKT_CONT = -1,     // a policy step found nothing to do: go on
    PKT_DONE = 0,      // sent, consumed or silently finished
    PKT_DROP = 1,      // drop, counted on the receiving port
    PKT_PUNT = 2,      // punt without budget (control traffic)
    PKT_PUNTB = 3,     // punt under the punt budget (exceptions)
    PKT_RELOOP = 4,    // run the layer loop again with ps->port, ps->pos
    PKT_DISPATCH = 5,  // dispatch the ethertype at ps->pos again on the same
                       // port, without its port steps (policer, SGT, mirror,
                       // mode ran once already for this layer)
};

struct pktState {
    int port;             // receiving (logical) port of this layer
    int pos;              // ethertype position
    int size;             // frame end, counted from offset 512
    int len;              // received frame length L, for counters
    port2vrf_entry *rec;  // the port's record, or null
    uint64_t feat;        // the optional steps rec may configure (portFeature
                          // bits, ports.h); every bit set when not known
    portCnt cnt;          // this thread's counters of the port the frame
                          // was received on (port_cnt of the context's stat)
};

// Where an ethertype may stand when it is dispatched: a received frame has
// its first at 524, so at most 498 bytes of headers are consumed before a
// dispatch, and 126 bytes of head room always remain in front.
constexpr int kPktMinPos = 126;
constexpr int kPktMaxPos = 1022;

// Bytes from position pos to the frame's end.
inline int pkt_left(int pos, int size) { return size + QX_HEADROOM - pos; }

// A drop or budgeted punt carries its reason above the verdict's low byte,
// so a step names it in the constant it returns and the path that
// forwards pays nothing for it; callers pass verdicts on untouched and
// only pkt_finish looks inside.
constexpr int kVerdictBits = 8;
constexpr int pkt_dropWhy(dropReason r) { return PKT_DROP | (int)r << kVerdictBits; }
constexpr int pkt_puntWhy(dropReason r) { return PKT_PUNTB | (int)r << kVerdictBits; }
// The verdict without its reason, and the reason (DR_OTHER if none).
constexpr int pkt_kind(int v) { return v < 0 ? v : v & ((1 << kVerdictBits) - 1); }
constexpr dropReason pkt_reason(int v) { return v < 0 ? DR_OTHER : (dropReason)(v >> kVerdictBits); }

// Run a step and return its verdict unless it is PKT_CONT.
#define QX_STEP(expr)                  \
    do {                               \
        int v_ = (expr);               \
        if (v_ != PKT_CONT) return v_; \
    } while (0)

// Count a drop on the receiving port, under its reason.
void pkt_drop(packetContext *ctx, int pos, int size, dropReason why);

// Send the frame from pos on to the controller with the 4-byte port header
// and the received MAC addresses (no budget).
void pkt_punt(packetContext *ctx, int port, int pos, int size);

// Spend one unit of the punt budget; false when it is exhausted.
bool pkt_budget();

// Carry out a verdict that is not PKT_RELOOP; PKT_CONT is treated as done.
void pkt_finish(packetContext *ctx, pktState *ps, int verdict);
