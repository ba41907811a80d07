// MPLS label switching.
#pragma once

#include "base/bytes.h"
#include "base/wire.h"
#include "containers/table.h"
#include "pipeline/pipeline.h"
#include "routing/neighbours.h"
#include "runtime/counters.h"

// What a local label does with a frame (mpls_entry cmd).
enum labelAction : int {
    kLabLocal = 1,  // pop; route at the bottom, else walk on
    kLabPop = 2,    // pop and send to the next hop
    kLabSwap = 3,
    kLabPwPort = 4,    // pseudowire end: out of a port
    kLabPwBridge = 5,  // pseudowire into a bridge
    kLabPunt = 6,
    kLabDup = 7,  // replicate, optionally deliver as kLabLocal
    kLabBier = 8,
    kLabVpn = 9,      // swap and push
    kLabPwHead = 10,  // pseudowire head-end: receive again on a port
};

// Every 20-bit label has a direct slot (table_getd): the walk finds a
// label's record with one load.
constexpr int kLabelDirect = 1 << 20;
extern void *labelDirect[kLabelDirect];

[[gnu::always_inline]] inline mpls_entry *label_find(int32_t label) {
    return table_getd<mpls_entry>(&mpls_table, labelDirect, label);
}

// A label stack entry is 32 bits: label (20), traffic class (3), bottom of
// stack S (1), TTL (8).
struct labelHit {
    mpls_entry *r;  // the local label's record
    int p;          // the entry's position
    uint32_t e;     // the entry as received
};

// The entry at ps->pos + 2, read and its label's record counted: PKT_CONT
// with *hit filled, or the frame's verdict.
[[gnu::always_inline]] inline int label_read(packetContext *ctx, pktState *ps, labelHit *hit) {
    int p = ps->pos + 2;
    // Nothing bounds a chain of local labels but the frame: a stack that
    // runs off its end without a bottom entry is dropped.
    if (p + 4 > QX_HEADROOM + ps->size) return pkt_dropWhy(DR_SHORT_FRAME);
    uint32_t e = get32(ctx->packetBuf, p);
    if ((e & 0xff) < 3) return pkt_puntWhy(DR_TTL_EXPIRED);
    int32_t label = (int32_t)(e >> 12);
    ctx->hash ^= (uint32_t)label;
    mpls_entry *r = label_find(label);
    if (r == nullptr) return pkt_dropWhy(DR_UNKNOWN_LABEL);
    cnt_pair(r, r->packets, r->bytes, ps->len);
    *hit = {r, p, e};
    return PKT_CONT;
}

// The ethertype goes in front of the payload at pos, then to the next hop.
[[gnu::always_inline]] inline int label_toNeigh(packetContext *ctx, pktState *ps, int nexthop, int pos, int ethtyp) {
    neigh_entry *n = neigh_find(nexthop);
    if (n == nullptr) return pkt_dropWhy(DR_NO_NEIGHBOUR);
    put16(ctx->packetBuf, pos, (uint32_t)ethtyp);
    neigh_out(ctx, n, pos, ps->size, ethtyp);
    return PKT_DONE;
}

// The swap, the action of nearly every labelled frame: label, TTL and the
// received traffic class and S bit in place, toward the next hop.
[[gnu::always_inline]] inline int label_swap(packetContext *ctx, pktState *ps, const labelHit &h) {
    uint32_t t = (h.e & 0xff) - 1;
    uint32_t k = h.e & 0xf00;  // traffic class and S in their places
    put32(ctx->packetBuf, h.p, mpls_word(ld_rlx(h.r->swap), false, (int)t) | k);
    return label_toNeigh(ctx, ps, ld_rlx(h.r->nexthop), h.p - 2, kEthMpls);
}

// Every action but the swap of the first entry, for the entry h whose
// record said cmd, and the walk on from there.
int mpls_act(packetContext *ctx, pktState *ps, labelHit h, int cmd);

// The label walk from the label entry at ps->pos + 2 (mplspack was checked
// and the MPLS counters added by the dispatch). NSH delivery enters here
// directly, without either; the dispatch has the first entry's swap
// inline (mpls_rxInline).
int mpls_rx(packetContext *ctx, pktState *ps);

[[gnu::always_inline]] inline int mpls_rxInline(packetContext *ctx, pktState *ps) {
    labelHit h;
    QX_STEP(label_read(ctx, ps, &h));
    // A new action comes in a new record (runtime/atomics.h); the fields
    // that change in place (the flag and mask of a replicating label) are
    // each read once. The action is read with acquire: the walk of a
    // replicating label must see the list published before it.
    int cmd = ld_acq(h.r->cmd);
    if (__builtin_expect(cmd == kLabSwap, 1)) return label_swap(ctx, ps, h);
    return mpls_act(ctx, ps, h, cmd);
}

// Command thread only: store a label record whole (or with del remove the
// record of rec->label). A replication list the old record owned is not
// part of the new one; it is released once readers are done with it.
void mpls_write(mpls_entry *rec, int del);

// Label action kLabDup: replicate to the label's flood list with the low
// twelve bits d of the new label entries. PKT_CONT: go on and deliver as
// kLabLocal (the local-delivery flag is set); otherwise a verdict.
// lpos is the position of the received label entry.
int mpls_dup(packetContext *ctx, pktState *ps, mpls_entry *lab, int lpos, int d);

// Label action kLabBier, with d as for kLabDup (its bottom-of-stack
// bit is the one checked). PKT_CONT with ps->pos set so that the next
// label entry to walk is at ps->pos + 2; otherwise a verdict (this also
// covers IPv4/IPv6 delivery, which it hands to routing itself).
int mpls_bier(packetContext *ctx, pktState *ps, mpls_entry *lab, int lpos, int d);
