// Port counters sharded by packet thread. Every packet touches the receive
// counters of its port and the transmit counters of another: shared by all
// packet threads, those lines would bounce between their caches on every
// frame. Instead each packet thread (registered by initContext) adds to a
// copy of every port's ifaceStat_entry of its own, on cache lines no other
// packet thread writes; foldCounters adds what each copy gained since the
// last fold into the exported records (the statistics thread folds every
// tick, the console before it prints). A thread without a copy adds to the
// exported record itself, atomically, so nothing is ever lost.
//
// Record counters (neighbours, VRFs, routes, labels, rules, translations,
// ...) are sharded the same way. Every record the containers allocate
// carries a hidden header in front of it with a counter slot, handed out
// by the writer when the record is created; each packet thread owns an
// array of slots (its words on lines no other packet thread writes) and
// adds there without a lock (own_add). A slot word stands for the record
// field at byte offset off, word (off / 8) mod 4 of the slot; the first
// thread to count a field claims the word for it in the header. A packets
// and bytes pair checks both claims with one load and finds its thread's
// two words from one slot address.
// foldCounters adds what the slots gained into the record fields. A field
// whose word another field of the record holds already, a record without
// a slot, and a thread without a copy add to the record atomically.
#pragma once

#include <cstdint>

#include "base/atomics.h"
#include "quarx.h"
#include "runtime/worker.h"

namespace counters {

struct alignas(64) shard {
    ifaceStat_entry port[QX_MAX_PORTS];
    int64_t *slots;  // kSlotWords per record slot
};

const int kSlotWords = 4;

// In front of every record: its slot (0: none) and, per slot word, the
// record offset + 1 of the field it counts, 16 bits a word (0: not claimed
// yet; kNoClaim: never, the record has no slot). The claims are one 64-bit
// word so that a counter pair checks both of its words with one load.
struct recHead {
    uint64_t claims;
    uint32_t slot;
    uint32_t spare;
};
static_assert(sizeof(recHead) == 16, "records stay 16-aligned behind the header");
const uint16_t kNoClaim = 0xffff;

inline recHead *head_of(const void *rec) {
    return reinterpret_cast<recHead *>(const_cast<char *>(static_cast<const char *>(rec)) - sizeof(recHead));
}

// The claim of word w, as it stands in recHead::claims.
constexpr uint64_t claim_lane(int w, uint64_t v) { return v << (16 * w); }
inline int claim_of(uint64_t claims, int w) { return (int)((claims >> (16 * w)) & 0xffff); }

// The slot word of a field at record offset off.
constexpr int word_of(unsigned off) { return (int)((off >> 3) & (kSlotWords - 1)); }

// This thread's copy is self.ports and its record slot words
// self.slots (self.ports->slots, one load away): worker.h.

// Which port's exported record an address is: a small open-addressing map
// filled by initIface before any packet thread runs.
struct portKey {
    const ifaceStat_entry *rec;
    int port;
};
const int kMapSlots = 512;
extern portKey map[kMapSlots];

inline int map_slot(const ifaceStat_entry *s) {
    return (int)(((reinterpret_cast<uintptr_t>(s) >> 4) * 0x9e3779b97f4a7c15ull) >> 55);
}

inline int port_of(const ifaceStat_entry *s) {
    for (int i = map_slot(s);; i = (i + 1) & (kMapSlots - 1)) {
        if (map[i].rec == s) return map[i].port;
        if (map[i].rec == nullptr) return -1;
    }
}

}  // namespace counters

// The counters this thread adds to for an exported port record: its own
// copy (no other thread writes it: a plain load and store) or the
// exported record itself (shared: an atomic add).
struct portCnt {
    ifaceStat_entry *s;
    bool own;
    ifaceStat_entry *operator->() const { return s; }
};

[[gnu::always_inline]] inline portCnt port_cnt(ifaceStat_entry *s) {
    counters::shard *m = self.ports;
    int p = m == nullptr ? -1 : counters::port_of(s);
    if (p < 0) return {s, false};
    return {&m->port[p], true};
}

// By port number (a registered port): the thread's copy is at the same
// index, no map needed.
[[gnu::always_inline]] inline portCnt port_cnt(int port) {
    counters::shard *m = self.ports;
    if (__builtin_expect(m == nullptr, 0)) return {ifaceStat[port], false};
    return {&m->port[port], true};
}

// The rest of port_rx: a thread without a copy, or a context whose stat is
// not the receiving port's own record (found through the map then, or a
// record of the host's own that drops learn belongs to port).
portCnt port_rxOther(ifaceStat_entry *stat, int port, int len);

// A frame of len bytes received on port, whose context hands stat: its
// receive pair, and the counters the rest of the frame adds to. The host
// normally hands the receiving port's own record: its copy is found by
// the port number, without the map of record addresses.
[[gnu::always_inline]] inline portCnt port_rx(ifaceStat_entry *stat, int port, int len) {
    counters::shard *m = self.ports;
    if (__builtin_expect(m != nullptr && (unsigned)port < (unsigned)dataPorts && stat == ifaceStat[port], 1)) {
        ifaceStat_entry *c = &m->port[port];
        own_add(c->rxBytes, len);
        own_add(c->rxPackets, 1);
        return {c, true};
    }
    return port_rxOther(stat, port, len);
}

[[gnu::always_inline]] inline void port_add(const portCnt &c, int64_t &x, int64_t v) {
    if (__builtin_expect(c.own, 1)) own_add(x, v);
    else cnt_add(x, v);
}

// Two fields of one port's counters with one test of whose copy it is.
[[gnu::always_inline]] inline void port_add2(const portCnt &c, int64_t &x, int64_t vx, int64_t &y, int64_t vy) {
    if (__builtin_expect(c.own, 1)) {
        own_add(x, vx);
        own_add(y, vy);
    } else {
        cnt_add(x, vx);
        cnt_add(y, vy);
    }
}

[[gnu::always_inline]] inline void port_pair(const portCnt &c, int64_t &packets, int64_t &bytes, int64_t len) {
    port_add2(c, packets, 1, bytes, len);
}

// The rest of a record counter's add: the field's word is not claimed yet
// (claim it), or held by another field or nobody's (add to the field
// atomically).
// The field is found from the record and its offset, so that the fast
// path computes no field address it does not use.
void cnt_addSlow(void *rec, unsigned off, int64_t v);

template <class R>
[[gnu::always_inline]] inline unsigned rec_off(R *rec, int64_t &x) {
    return (unsigned)(reinterpret_cast<char *>(&x) - reinterpret_cast<char *>(rec));
}

// A record counter: the calling thread's slot word when it has one and
// the word is the field's, else an atomic add to the field itself. At a
// call site the offset is a constant, and so are the word and its claim.
template <class R>
[[gnu::always_inline]] inline void cnt_add(R *rec, int64_t &x, int64_t v) {
    int64_t *s = self.slots;
    unsigned off = rec_off(rec, x);
    int w = counters::word_of(off);
    counters::recHead *h = counters::head_of(rec);
    if (__builtin_expect(s != nullptr && counters::claim_of(ld_rlx(h->claims), w) == (int)off + 1, 1)) {
        int64_t &c = s[(long)h->slot * counters::kSlotWords + w];
        own_add(c, v);
        return;
    }
    cnt_addSlow(rec, off, v);
}

// Whether words wp and wb hold the fields at offsets op and ob. Adjacent
// words (every record's own pairs) are one 32-bit compare.
[[gnu::always_inline]] inline bool claims_are(uint64_t claims, int wp, unsigned op, int wb, unsigned ob) {
    using namespace counters;
    uint64_t want = claim_lane(wp, op + 1) | claim_lane(wb, ob + 1);
    int lo = wp < wb ? wp : wb;
    if (wp - wb == 1 || wb - wp == 1) return (uint32_t)(claims >> (16 * lo)) == (uint32_t)(want >> (16 * lo));
    uint64_t mask = claim_lane(wp, 0xffff) | claim_lane(wb, 0xffff);
    return (claims & mask) == want;
}

// A packet pair of a record: one check of both claims, one slot address.
// Fields that share a word (never the case for the records' own pairs)
// take the slow way, where the second adds to its field atomically.
template <class R, class V>
[[gnu::always_inline]] inline void cnt_pair(R *rec, int64_t &packets, int64_t &bytes, V len) {
    using namespace counters;
    int64_t *s = self.slots;
    unsigned op = rec_off(rec, packets), ob = rec_off(rec, bytes);
    int wp = word_of(op), wb = word_of(ob);
    recHead *h = head_of(rec);
    if (__builtin_expect(wp != wb && s != nullptr && claims_are(ld_rlx(h->claims), wp, op, wb, ob), 1)) {
        int64_t *base = s + (long)h->slot * kSlotWords;
        own_add(base[wp], 1);
        own_add(base[wb], (int64_t)len);
        return;
    }
    cnt_addSlow(rec, op, 1);
    cnt_addSlow(rec, ob, (int64_t)len);
}

// Writer side (the containers). A record of size bytes with its header
// and a fresh slot whose words read zero in every copy; the record itself
// is uninitialised.
void *counted_new(long size);
// Claims the slot words of a packets and bytes pair (record offsets) for
// those fields now, so that a packet may count there without reading the
// record's header; the record's slot when both words are theirs, else 0.
uint32_t counted_claimPair(void *rec, unsigned offPackets, unsigned offBytes);
// At the unlink: the fold stops looking at the record.
void counted_unlink(void *rec);
// After the grace period: the slot goes back for reuse, the memory too.
void counted_free(void *rec);

// initIface: the port's record is this address from now on.
void counters_setPort(int port, const ifaceStat_entry *rec);
// initContext: the calling thread gets its copy (once).
void counters_register();
