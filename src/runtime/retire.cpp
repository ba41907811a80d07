// Deferred frees: a FIFO of (memory, earliest time to free it).
#include "runtime/retire.h"

#include <time.h>
#include <cstdint>
#include <cstdlib>

#include "base/fatal.h"
#include "runtime/counters.h"
#include "runtime/quiesce.h"
#include "runtime/slab.h"

namespace {

struct retired {
    void *p;
    int64_t due;    // monotonic nanoseconds
    uint64_t mark;  // the readers' epoch at the unlink
};

// A ring that doubles when full; it holds about one grace period's worth
// of frees, so it stays small.
retired *ring;
long ringCap, head, count;

const int64_t kLookEveryNs = 200000;
int64_t nextLook;

int64_t now_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

const long kFirstCap = 1024;

void resize_to(long ncap) {
    retired *nr = static_cast<retired *>(qx_malloc(ncap * (long)sizeof(retired)));
    for (long i = 0; i < count; i++) nr[i] = ring[(head + i) % ringCap];
    free(ring);
    ring = nr;
    ringCap = ncap;
    head = 0;
}

[[maybe_unused]] void grow() { resize_to(ringCap ? 2 * ringCap : kFirstCap); }

void shrink() {
    long ncap = kFirstCap;
    while (ncap < 2 * count) ncap <<= 1;
    if (ncap < ringCap) resize_to(ncap);
}

}  // namespace

void retire_marked(void *p, [[maybe_unused]] int graceUs, [[maybe_unused]] uint64_t mark) {
    if (p == nullptr) return;
#if defined(__SANITIZE_THREAD__)
#else
    if (count == ringCap) grow();
    ring[(head + count) % ringCap] = {p, now_ns() + (int64_t)graceUs * 1000, mark};
    count++;
#endif
}

void retire_later(void *p, int graceUs) {
    if (p == nullptr) return;
    retire_marked(p, graceUs, quiesce_mark());
}

// Records are 16-aligned: the low bit marks one with a counter slot.
void retire_record(void *rec, int graceUs) {
    if (rec == nullptr) return;
    counted_unlink(rec);
    retire_later(reinterpret_cast<void *>(reinterpret_cast<uintptr_t>(rec) | 1), graceUs);
}

// FIFO order: marks only grow along the ring, and an entry retired with a
// shorter grace behind a longer one only waits longer, never less. The
// readers are looked at once per call, and only when the oldest entry's
// time is up.
void retire_reclaim() {
    if (count == 0) return;
    int64_t now = now_ns();
    if (ring[head].due > now) return;
    // A look at the readers costs the writer a system call (see
    // quiesce.h); a writer that changes trees back to back looks at most
    // once in this long and frees what was due in between in one go.
    if (now < nextLook) return;
    nextLook = now + kLookEveryNs;
    uint64_t oldest = quiesce_oldest();
    while (count > 0 && ring[head].due <= now && ring[head].mark < oldest) {
        uintptr_t p = reinterpret_cast<uintptr_t>(ring[head].p);
        if (p & 1) counted_free(reinterpret_cast<void *>(p & ~uintptr_t(1)));
        else slab_free(ring[head].p);
        head = (head + 1) % ringCap;
        count--;
    }
    // A burst of frees (a large delete) grew the ring; once it has drained,
    // the ring goes back to its first size.
    if (ringCap > kFirstCap && 4 * count < ringCap) shrink();
}

long retire_pending() { return count; }
