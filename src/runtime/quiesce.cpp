// Reader slots and the writer's check over them.
#include "runtime/quiesce.h"

#include <linux/membarrier.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>
#include <cstdlib>

namespace quiesce {

// A host runs one packet thread per port (at most 128) plus the
// statistics and console threads; tests and benchmarks start a few more.
static const int kSlots = 1024;

std::atomic<uint64_t> epoch{1};
bool asymmetric;

static long membarrier(int cmd) { return syscall(__NR_membarrier, cmd, 0, 0); }

// Before main: no reader can be inside a section yet, so readers and the
// writer agree on the mode from the first section on. QUARX_READER_FENCE
// in the environment keeps the readers' own fence (to test and measure
// the path of kernels without membarrier).
__attribute__((constructor)) static void choose_barrier() {
    long cmds = membarrier(MEMBARRIER_CMD_QUERY);
    if (cmds < 0 || (cmds & MEMBARRIER_CMD_PRIVATE_EXPEDITED) == 0) return;
    if (getenv("QUARX_READER_FENCE") != nullptr) return;
    if (membarrier(MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED) != 0) return;
    asymmetric = true;
}

static slot slots[kSlots];
// Slots below this index have been handed out at least once; the writer
// looks no further.
static std::atomic<int> highWater{0};
static std::atomic<long> unslotted{0};

static pthread_key_t exitKey;
static pthread_once_t exitOnce = PTHREAD_ONCE_INIT;

// The thread ends: its slot is free for the next one.
static void release(void *p) {
    slot *s = static_cast<slot *>(p);
    s->nested = 0;
    s->state.store(0, std::memory_order_release);
    s->used.store(0, std::memory_order_release);
    self.reader = nullptr;
    self.fenced = nullptr;
}

static void make_key() { pthread_key_create(&exitKey, release); }

static slot *claim() {
    pthread_once(&exitOnce, make_key);
    for (int i = 0; i < kSlots; i++) {
        int expect = 0;
        if (slots[i].used.load(std::memory_order_relaxed) != 0) continue;
        if (!slots[i].used.compare_exchange_strong(expect, 1, std::memory_order_acq_rel)) continue;
        int hw = highWater.load(std::memory_order_relaxed);
        while (hw < i + 1 && !highWater.compare_exchange_weak(hw, i + 1, std::memory_order_acq_rel)) {}
        slots[i].nested = 0;
        if (pthread_setspecific(exitKey, &slots[i]) != 0) {
            slots[i].used.store(0, std::memory_order_release);
            return nullptr;
        }
        return &slots[i];
    }
    return nullptr;
}

void enter_slow() {
    if (self.fenced != nullptr) {
        enter_on(self.fenced);
        // Either the writer sees this slot, or this thread's loads see the
        // writer's unlink.
        std::atomic_thread_fence(std::memory_order_seq_cst);
        return;
    }
    // Only a thread outside any section claims: a section already counted
    // in the shared counter ends there too.
    if (!self.noSlot && self.sharedDepth == 0) {
        slot *s = claim();
        if (s != nullptr) {
            if (asymmetric) self.reader = s;
            else self.fenced = s;
            reader_enter();
            return;
        }
        self.noSlot = true;
    }
    if (self.sharedDepth++ == 0) unslotted.fetch_add(1, std::memory_order_seq_cst);
}

void leave_slow() {
    if (self.fenced != nullptr) {
        leave_on(self.fenced);
        return;
    }
    if (--self.sharedDepth == 0) unslotted.fetch_sub(1, std::memory_order_release);
}

}  // namespace quiesce

using namespace quiesce;

uint64_t quiesce_mark() {
    // Orders the unlink before every later look at the slots.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    uint64_t m = epoch.fetch_add(1, std::memory_order_seq_cst);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    return m;
}

uint64_t quiesce_oldest() {
    std::atomic_thread_fence(std::memory_order_seq_cst);
    // Every running thread passes a full barrier: a reader whose slot
    // store is not visible below has not loaded anything yet. If the
    // kernel refuses now, nothing counts as passed.
    if (asymmetric && membarrier(MEMBARRIER_CMD_PRIVATE_EXPEDITED) != 0) return 0;
    if (unslotted.load(std::memory_order_acquire) != 0) return 0;
    uint64_t oldest = UINT64_MAX;
    int n = highWater.load(std::memory_order_acquire);
    for (int i = 0; i < n; i++) {
        uint64_t st = slots[i].state.load(std::memory_order_acquire);
        if ((st & 1) != 0 && (st >> 1) < oldest) oldest = st >> 1;
    }
    return oldest;
}

// A section entered at an epoch after the mark started after the unlink
// and cannot hold what it removed.
bool quiesce_passed(uint64_t mark) { return mark < quiesce_oldest(); }

static int64_t now_us() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

bool quiesce_wait(uint64_t mark, int maxUs) {
    if (quiesce_passed(mark)) return true;
    int64_t until = now_us() + maxUs;
    for (;;) {
        usleep(50);
        if (quiesce_passed(mark)) return true;
        if (now_us() >= until) return false;
    }
}

int quiesce_slots() { return highWater.load(std::memory_order_acquire); }
