// Port counters sharded by packet thread. Every packet touches the receive
// counters of its port and the transmit counters of another: shared by all
// packet threads, those lines would bounce between their caches on every
// frame. Instead each packet thread (registered by initContext) adds to a
// copy of every port's ifaceStat_entry of its own, on cache lines no other
// packet thread writes; foldCounters adds what each copy gained since the
// last fold into the exported records (the statistics thread folds every
// tick, the console before it prints). A thread without a copy adds to the
// exported record itself, atomically, so nothing is ever lost.
#pragma once

#include <cstdint>

#include "quarx.h"
#include "runtime/atomics.h"

namespace counters {

struct alignas(64) shard {
    ifaceStat_entry port[QX_MAX_PORTS];
};

extern thread_local shard *mine __attribute__((tls_model("initial-exec")));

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

// initIface: the port's record is this address from now on.
void counters_setPort(int port, const ifaceStat_entry *rec);
// initContext: the calling thread gets its copy (once).
void counters_register();
