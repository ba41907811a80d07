// Lock-free sharing between the one writer (command thread) and the readers
// (packet, statistics and console threads).
//
// Tables and trees are published with release stores and read with acquire
// loads. Counters, policer allowances and the punt budget are statistics: a
// relaxed load, add and store (no lock prefix); an update lost to a racing
// thread is tolerated, a torn value is not.
#pragma once

#include <atomic>
#include <cstdint>

template <class T>
inline T ld_acq(T &x) {
    return std::atomic_ref<T>(x).load(std::memory_order_acquire);
}

template <class T>
inline void st_rel(T &x, T v) {
    std::atomic_ref<T>(x).store(v, std::memory_order_release);
}

template <class T>
inline T ld_rlx(T &x) {
    return std::atomic_ref<T>(x).load(std::memory_order_relaxed);
}

template <class T>
inline void st_rlx(T &x, T v) {
    std::atomic_ref<T>(x).store(v, std::memory_order_relaxed);
}

// Counter update: load, add, store, all relaxed.
template <class T, class V>
inline void cnt_add(T &x, V v) {
    std::atomic_ref<T> r(x);
    r.store(static_cast<T>(r.load(std::memory_order_relaxed) + static_cast<T>(v)),
            std::memory_order_relaxed);
}

// A packet pair: packets first, then bytes (every record but ifaceStat_entry).
template <class T, class V>
inline void cnt_pair(T &packets, T &bytes, V len) {
    cnt_add(packets, 1);
    cnt_add(bytes, len);
}
