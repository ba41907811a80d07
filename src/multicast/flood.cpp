// The replication engine shared by IP multicast, replicating labels and
// BIER: one copy per flood record, each built and sent in a derived context
// so that the received frame stays untouched for its caller.
#include <cstring>

#include "base/args.h"
#include "base/atomics.h"
#include "base/bytes.h"
#include "base/wire.h"
#include "containers/table.h"
#include "multicast/records.h"
#include "pipeline/pipeline.h"
#include "routing/neighbours.h"

// The copy's ethertype field sits where a received frame's MAC header
// begins, so the neighbour code has the whole head room in front of it.
static const int kCopyAt = QX_HEADROOM;

static void bier_write(unsigned char *b, int off, int proto, const flood_entry &f) {
    // Version 0, bit-string length code 3 (256 bits), entropy 0, no OAM and
    // no DSCP: only the next protocol and the BFIR id vary.
    b[off] = kBierFirst;
    b[off + 1] = 0x30;
    b[off + 2] = 0;
    b[off + 3] = 0;
    b[off + 4] = 0;
    b[off + 5] = (unsigned char)proto;
    put16(b, off + 6, (uint32_t)f.bfir & 0xffff);
    for (int i = 0; i < 8; i++) put32(b, off + 8 + 4 * i, f.bits[i]);
}

// The caller's low 12 bits (traffic class, bottom, TTL) go as given.
static uint32_t label_entry(int32_t label, int d) { return mpls_word(label, false, 0) | (uint32_t)d; }

// Build and send the copy of one record. src/len: the payload to copy.
static void flood_one(packetContext *child, const flood_entry &f, const unsigned char *src, int len, int ethtyp,
                      int d) {
    int hl;         // bytes between the copy's ethertype field and the payload
    int et;         // the copy's ethertype
    int proto = 0;  // next protocol of an imposed BIER header
    switch (f.type) {
        case kFloodPort:
        case kFloodNeigh:
            hl = 0;
            et = ethtyp;
            break;
        case kFloodLabel:
            hl = 4;
            et = kEthMpls;
            break;
        case kFloodBierLabel:
            // The payload must start with a BIER header whose bit string we cut.
            if (len < kBierLen) return;
            hl = 4;
            et = kEthMpls;
            break;
        case kFloodBier:
            if (ethtyp == kEthIpv4) proto = kBierIpv4;
            else if (ethtyp == kEthIpv6) proto = kBierIpv6;
            else return;
            hl = 4 + kBierLen;
            et = kEthMpls;
            break;
        case kFloodBierVpn:
            proto = kBierMplsUp;
            hl = 4 + kBierLen + 4;
            et = kEthMpls;
            break;
        default: return;
    }
    int size = 2 + hl + len;
    // Added headers may push a full-size frame past the buffer's end.
    if (size > QX_MAX_FRAME) return;

    uint32_t cut[8];
    if (f.type == kFloodBierLabel) {
        uint32_t any = 0;
        for (int i = 0; i < 8; i++) {
            cut[i] = get32(src, 8 + 4 * i) & f.bits[i];
            any |= cut[i];
        }
        if (any == 0) return;
    }
    neigh_entry *n = nullptr;
    if (f.type != kFloodPort) {
        n = neigh_find(f.target);
        if (n == nullptr) return;
    }

    unsigned char *b = child->packetBuf;
    put16(b, kCopyAt, (uint32_t)et);
    if (hl > 0) put32(b, kCopyAt + 2, label_entry(f.label, d));
    if (proto != 0) bier_write(b, kCopyAt + 6, proto, f);
    if (f.type == kFloodBierVpn) put32(b, kCopyAt + 6 + kBierLen, label_entry(f.innerLabel, d));
    memcpy(b + kCopyAt + 2 + hl, src, len);
    if (f.type == kFloodBierLabel) {
        for (int i = 0; i < 8; i++) put32(b, kCopyAt + 2 + hl + 8 + 4 * i, cut[i]);
    }

    if (f.type == kFloodPort) {
        memcpy(child->headerBuf, f.dmac, 6);
        memcpy(child->headerBuf + 6, f.smac, 6);
        send2subif(child, f.target, kCopyAt, size, ethtyp);
        return;
    }
    send2neigh(child, n, kCopyAt, size, et);
}

extern "C" QX_API void doFlood(packetContext *ctx, table_head *flood, int pos, int size, int ethtyp, int d) {
    if (flood == nullptr || ctx->packetBuf == nullptr) return;
    int len = pkt_left(pos, size);
    if (len < 0 || pos < 0) return;
    const unsigned char *src = ctx->packetBuf + pos;
    d &= 0xfff;
    // One published list: a change meanwhile is seen whole or not at all,
    // and its records stay readable until this packet's section ends.
    table_list l = table_ordered(flood);
    for (long i = 0; i < l.count; i++) {
        packetContext child;
        if (shiftContext(&child, ctx) != 0) return;
        flood_entry f;
        live_move(&f, l.rec[i], sizeof f);
        flood_one(&child, f, src, len, ethtyp, d);
        unshiftContext(&child, ctx);
    }
}

// ------------------------------------------------------------ commands

void flood_init(table_head *list) { table_initOrdered(list, sizeof(flood_entry), 3); }

void flood_set(table_head *list, const flood_entry *rec, int del) {
    if (!table_ready(list)) return;
    flood_entry r = *rec;
    if (del) table_del(list, &r);
    else table_add(list, &r);
}

void flood_release(table_head *list) { table_deinit(list); }

void arg_bits(char **arg, int first, uint32_t *bits) {
    for (int i = 0; i < 8; i++) bits[i] = (uint32_t)arg_int(arg[first + i]);
}
