// Lock-free sharing between the one writer (command thread) and the readers
// (packet, statistics and console threads). The rule, for every record a
// reader can reach:
//
//  - Published whole: indexes, tables, trees, and any record whose fields
//    must agree with each other (a port's mode with its arguments, its
//    mirror's target, interval and truncation; a bundle or hairpin with its
//    kind; a label's action with the fields the action reads). The writer
//    builds the new one aside and swaps a pointer to it with st_rel; a
//    reader loads the pointer with ld_acq and sees the old record or the
//    new one, never a mix. The old one is freed once readers left
//    (quiesce.h, retire.h).
//  - Changed in place: a single field that stands alone (a port option, a
//    policer's number on its port, one bundle slot, a label's local
//    delivery flag, a VRF's sampler, a route's ingress port). The writer
//    stores it with st_rel; every reader loads it with ld_rlx (or ld_acq
//    where the field guards data published before it), never with a plain
//    read, and reads it at most once a frame: a value that decides two
//    things is read into a local and used for both.
//  - Counters that several threads write are added to atomically
//    (relaxed: nothing is ordered by them), a thread's own copy with
//    own_add, so with any number of packet threads no increment is lost
//    and the counters of a port add up exactly.
//
// The relaxed load is a plain move on x86-64: the packet path pays nothing
// for it, and the compiler may neither read the field twice nor keep it
// across a loop.
#pragma once

#include <atomic>
#include <cstdint>

// Each of these is one instruction (or none beyond the access) on x86-64;
// always inline, so that a large packet function never calls out for one.
template <class T>
[[gnu::always_inline]] inline T ld_acq(T &x) {
    return std::atomic_ref<T>(x).load(std::memory_order_acquire);
}

template <class T>
[[gnu::always_inline]] inline void st_rel(T &x, T v) {
    std::atomic_ref<T>(x).store(v, std::memory_order_release);
}

template <class T>
[[gnu::always_inline]] inline T ld_rlx(T &x) {
    return std::atomic_ref<T>(x).load(std::memory_order_relaxed);
}

template <class T>
[[gnu::always_inline]] inline void st_rlx(T &x, T v) {
    std::atomic_ref<T>(x).store(v, std::memory_order_relaxed);
}

// Counter update: one relaxed atomic add.
template <class T, class V>
[[gnu::always_inline]] inline void cnt_add(T &x, V v) {
    std::atomic_ref<T>(x).fetch_add(static_cast<T>(v), std::memory_order_relaxed);
}

// Add to a counter no other thread writes (a packet thread's own copy)
// while others may read it. On x86-64 one add to memory: its store is a
// single aligned 8-byte write, so a reader sees the old value or the new
// one, and without a second writer no lock is needed. Elsewhere, and
// where the race detector must see the access, a relaxed load and store.
#if defined(__SANITIZE_THREAD__)
#define QX_OWN_ADD_PLAIN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QX_OWN_ADD_PLAIN 1
#endif
#endif
inline void own_add(int64_t &x, int64_t v) {
#if defined(__x86_64__) && !defined(QX_OWN_ADD_PLAIN)
    asm("addq %1, %0" : "+m"(x) : "er"(v));
#else
    st_rlx(x, ld_rlx(x) + v);
#endif
}

// A packet pair: packets first, then bytes (every record but ifaceStat_entry).
template <class T, class V>
inline void cnt_pair(T &packets, T &bytes, V len) {
    cnt_add(packets, 1);
    cnt_add(bytes, len);
}

// Copy n bytes of a record that other threads may be bumping counters in
// at the same time (a packet's copy of a replication entry). Every word
// goes through a relaxed atomic load and a release store, so each is seen
// whole and the overlap is a defined race rather than a plain one. 64-bit
// words when both ends and the length allow it (every record with a 64-bit
// counter does), so counters stay whole. Overlapping ranges are handled as
// memmove does.
template <class W>
inline void live_move_words(void *dst, const void *src, long n) {
    W *d = static_cast<W *>(dst);
    W *s = static_cast<W *>(const_cast<void *>(src));
    long k = n / long(sizeof(W));
    if (d < s) {
        for (long i = 0; i < k; i++) st_rel(d[i], ld_rlx(s[i]));
    } else if (d > s) {
        for (long i = k - 1; i >= 0; i--) st_rel(d[i], ld_rlx(s[i]));
    }
}

inline void live_move(void *dst, const void *src, long n) {
    uintptr_t a = reinterpret_cast<uintptr_t>(dst) | reinterpret_cast<uintptr_t>(src) | static_cast<uintptr_t>(n);
    if ((a & 7) == 0) live_move_words<uint64_t>(dst, src, n);
    else if ((a & 3) == 0) live_move_words<uint32_t>(dst, src, n);
    else live_move_words<unsigned char>(dst, src, n);
}
