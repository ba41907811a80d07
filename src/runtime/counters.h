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
// adds there with a plain load and store. A slot word stands for the
// record field at byte offset off, word (off / 8) mod 4 of the slot; the
// first thread to count a field claims the word for it in the header.
// foldCounters adds what the slots gained into the record fields. A field
// whose word another field of the record holds already, a record without
// a slot, and a thread without a copy add to the record atomically.
#pragma once

#include <cstdint>

#include "quarx.h"
#include "runtime/atomics.h"

namespace counters {

struct alignas(64) shard {
    ifaceStat_entry port[QX_MAX_PORTS];
    int64_t *slots;   // kSlotWords per record slot
};

const int kSlotWords = 4;

// In front of every record: its slot (0: none) and, per slot word, the
// record offset + 1 of the field it counts (0: not claimed yet; kNoClaim:
// never, the record has no slot).
struct recHead {
    uint32_t slot;
    uint16_t off[kSlotWords];
    uint32_t spare;
};
static_assert(sizeof(recHead) == 16, "records stay 16-aligned behind the header");
const uint16_t kNoClaim = 0xffff;

inline recHead *head_of(const void *rec) {
    return reinterpret_cast<recHead *>(const_cast<char *>(static_cast<const char *>(rec)) - sizeof(recHead));
}



// Constant-initialised: a reader of another file needs no TLS wrapper call.
extern constinit thread_local shard *mine __attribute__((tls_model("initial-exec")));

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

inline portCnt port_cnt(ifaceStat_entry *s) {
    counters::shard *m = counters::mine;
    int p = m == nullptr ? -1 : counters::port_of(s);
    if (p < 0) return {s, false};
    return {&m->port[p], true};
}

// By port number (a registered port): the thread's copy is at the same
// index, no map needed.
inline portCnt port_cnt(int port) {
    counters::shard *m = counters::mine;
    if (m == nullptr) return {ifaceStat[port], false};
    return {&m->port[port], true};
}

inline void port_add(const portCnt &c, int64_t &x, int64_t v) {
    if (c.own) st_rlx(x, ld_rlx(x) + v);
    else cnt_add(x, v);
}

inline void port_pair(const portCnt &c, int64_t &packets, int64_t &bytes, int64_t len) {
    port_add(c, packets, 1);
    port_add(c, bytes, len);
}

// The rest of a record counter's add: the word is not claimed yet (claim
// it), or held by another field or nobody's (add to the field atomically).
void cnt_addSlow(void *rec, int w, unsigned off, int64_t &x, int64_t v);

// A record counter: the calling thread's slot word when it has one and
// the word is the field's, else an atomic add to the field itself.
template <class R>
__attribute__((always_inline)) inline void cnt_add(R *rec, int64_t &x, int64_t v) {
    counters::shard *m = counters::mine;
    unsigned off = (unsigned)(reinterpret_cast<char *>(&x) - reinterpret_cast<char *>(rec));
    counters::recHead *h = counters::head_of(rec);
    int w = (int)((off >> 3) & (counters::kSlotWords - 1));
    if (__builtin_expect(m != nullptr && ld_rlx(h->off[w]) == off + 1, 1)) {
        int64_t &c = m->slots[(long)h->slot * counters::kSlotWords + w];
        st_rlx(c, ld_rlx(c) + v);
        return;
    }
    cnt_addSlow(rec, w, off, x, v);
}

// A packet pair of a record: packets first, then bytes.
template <class R, class V>
__attribute__((always_inline)) inline void cnt_pair(R *rec, int64_t &packets, int64_t &bytes, V len) {
    cnt_add(rec, packets, 1);
    cnt_add(rec, bytes, (int64_t)len);
}

// Writer side (the containers). A record of size bytes with its header
// and a fresh slot whose words read zero in every copy; the record itself
// is uninitialised.
void *counted_new(long size);
// At the unlink: the fold stops looking at the record.
void counted_unlink(void *rec);
// After the grace period: the slot goes back for reuse, the memory too.
void counted_free(void *rec);

// initIface: the port's record is this address from now on.
void counters_setPort(int port, const ifaceStat_entry *rec);
// initContext: the calling thread gets its copy (once).
void counters_register();
