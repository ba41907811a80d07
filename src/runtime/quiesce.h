// Reader sections and the grace periods built on them.
//
// A thread that reads the lock-free tables (a packet thread inside
// processDataPacket, the statistics thread during a tick, the console
// thread during a command) brackets the work with reader_enter and
// reader_leave. The writer, after it has unlinked memory, takes a mark and
// frees the memory only once every reader that was inside a section at the
// mark has left it. A time grace alone is not enough: a packet thread the
// scheduler preempts in the middle of a lookup may hold an old pointer for
// far longer than any fixed sleep.
//
// Each reader thread owns one slot of a fixed array (claimed on its first
// section, given back when the thread ends). Entering stores the current
// epoch in the slot (with a barrier, see reader_enter); leaving clears it. The writer's mark bumps
// the epoch; a slot that is empty, or holds a later epoch, no longer
// matters for memory unlinked before the mark. Sections nest.
#pragma once

#include <atomic>
#include <cstdint>

#include "runtime/worker.h"

namespace quiesce {

struct alignas(64) slot {
    // 0 outside a section, else (epoch << 1) | 1. Written by the owner only.
    std::atomic<uint64_t> state;
    // Sections opened inside the outermost one (owner thread only).
    int nested;
    std::atomic<int> used;
};

extern std::atomic<uint64_t> epoch;
// Set once before main (and before any thread the library serves exists)
// when the process could register for expedited membarrier.
extern bool asymmetric;
// The calling thread's slot is self.reader (worker.h): null until its
// first section, for good in a thread that found every slot taken, and
// where the writer cannot force a barrier on the readers (!asymmetric: the
// slot is kept aside and every section takes the slow way, which fences).

// A thread without a slot: claims one, or (when every slot is taken) its
// sections are counted in one shared counter, and the writer treats a
// non-zero count as a reader that may hold anything.
void enter_slow();
void leave_slow();
// A section opened inside another one of the same thread: the outer
// section's epoch stays, so that it still covers what was loaded first.
inline void enter_nested(slot *s) { s->nested++; }

// Enter and leave on the thread's own slot s; the caller fences.
inline bool enter_on(slot *s) {
    if (__builtin_expect(s->state.load(std::memory_order_relaxed) != 0, 0)) {
        enter_nested(s);
        return false;
    }
    uint64_t e = epoch.load(std::memory_order_acquire);
    s->state.store(e << 1 | 1, std::memory_order_relaxed);
    return true;
}

inline void leave_on(slot *s) {
    if (__builtin_expect(s->nested != 0, 0)) {
        s->nested--;
        return;
    }
    s->state.store(0, std::memory_order_release);
}

}  // namespace quiesce

// The packet path's section is a load of the thread's slot, a load of the
// epoch and one store; leaving is one store.
inline void reader_enter() {
    quiesce::slot *s = self.reader;
    if (__builtin_expect(s == nullptr, 0)) {
        quiesce::enter_slow();
        return;
    }
    quiesce::enter_on(s);
    // Either the writer sees this slot, or this thread's loads see the
    // writer's unlink. A thread has its slot in self.reader only where the kernel
    // offers membarrier: the writer forces the barrier on every running
    // thread of the process before it looks at the slots, and the reader
    // only keeps the compiler from moving its loads above the store.
    // Elsewhere the slow way fences.
    std::atomic_signal_fence(std::memory_order_seq_cst);
}

inline void reader_leave() {
    quiesce::slot *s = self.reader;
    if (__builtin_expect(s == nullptr, 0)) {
        quiesce::leave_slow();
        return;
    }
    quiesce::leave_on(s);
}

// A reader section for the length of a scope.
struct readerSection {
    readerSection() { reader_enter(); }
    ~readerSection() { reader_leave(); }
    readerSection(const readerSection &) = delete;
    readerSection &operator=(const readerSection &) = delete;
};

// Writer side. Call after the unlink: memory unlinked before the call may
// be freed once quiesce_passed says so for the mark returned.
uint64_t quiesce_mark();
// True when no reader that may have seen memory unlinked before mark is
// still inside its section.
bool quiesce_passed(uint64_t mark);
// The epoch of the oldest open reader section (UINT64_MAX when none is
// open, 0 when a reader without a slot is inside one): every mark below it
// has passed.
uint64_t quiesce_oldest();
// Wait up to maxUs for quiesce_passed; returns its last answer.
bool quiesce_wait(uint64_t mark, int maxUs);
// Reader slots claimed so far (for tests).
int quiesce_slots();
