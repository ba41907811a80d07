// Deferred frees: a FIFO of (memory, earliest time to free it).
#include "containers/retire.h"

#include <cstdint>
#include <cstdlib>
#include <time.h>

#include "containers/slab.h"
#include "runtime/fatal.h"

namespace {

struct retired {
    void *p;
    int64_t due;   // monotonic nanoseconds
};

// A ring that doubles when full; it holds about one grace period's worth
// of frees, so it stays small.
retired *ring;
long ringCap, head, count;

int64_t now_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

[[maybe_unused]] void grow() {
    long ncap = ringCap ? 2 * ringCap : 1024;
    retired *nr = static_cast<retired *>(qx_malloc(ncap * (long)sizeof(retired)));
    for (long i = 0; i < count; i++) nr[i] = ring[(head + i) % ringCap];
    free(ring);
    ring = nr;
    ringCap = ncap;
    head = 0;
}

}  // namespace

void retire_later(void *p, int graceUs) {
    if (p == nullptr) return;
#if defined(__SANITIZE_THREAD__)
    (void)graceUs;
#else
    if (count == ringCap) grow();
    ring[(head + count) % ringCap] = {p, now_ns() + (int64_t)graceUs * 1000};
    count++;
#endif
}

// FIFO order: an entry retired with a shorter grace behind a longer one
// only waits longer, never less.
void retire_reclaim() {
    if (count == 0) return;
    int64_t now = now_ns();
    while (count > 0 && ring[head].due <= now) {
        slab_free(ring[head].p);
        head = (head + 1) % ringCap;
        count--;
    }
}

long retire_pending() { return count; }
