// Copies of per-thread state that a thread writes alone and other threads
// read: each thread takes a zeroed copy of its own once, and copies outlive
// their threads (what they recorded still counts).
#pragma once

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/fatal.h"

template <class T, int N>
struct threadCopies {
    T *all[N];
    std::atomic<int> count{0};
    std::mutex lock;

    // A new zeroed copy, published to readers of count (acquire); null when
    // all N are taken.
    T *add() {
        std::lock_guard<std::mutex> g(lock);
        int n = count.load(std::memory_order_relaxed);
        if (n == N) return nullptr;
        void *p = aligned_alloc(alignof(T), sizeof(T));
        if (p == nullptr) qx_fatal("error allocating memory");
        memset(p, 0, sizeof(T));
        all[n] = static_cast<T *>(p);
        count.store(n + 1, std::memory_order_release);
        return all[n];
    }
};
