// Size-class slab over huge-page regions. Virtual address space is reserved
// once (no memory is committed by that); it is made usable 32 MiB at a time,
// and each size class takes 64 KiB runs of it as it needs them. A run's
// class is found from its index, so a free needs nothing but the address.
// Sizes above the largest class go to malloc.
#include "runtime/slab.h"

#include <sys/mman.h>
#include <cstdint>
#include <cstdlib>

#include "base/fatal.h"

namespace {

// Classes 8 bytes apart: a tree node (three pointers) takes 24 bytes, not
// 32. An object is aligned to the largest power of two that divides its
// class (16 for every size that is a multiple of 16, as a type aligned to
// 16 always is).
const long kStep = 8;      // class granularity
const int kClasses = 512;  // up to 4096 bytes
const long kRun = 64 << 10;
const long kExtent = 32l << 20;  // committed at a time
const long kReserve = 1l << 38;  // address space set aside
const long kHuge = 2l << 20;

struct sizeClass {
    void *free;        // freed objects, linked through their first word
    char *next, *end;  // bump space in the current run
};

long carved;  // bytes handed to runs

#if !defined(__SANITIZE_ADDRESS__)
char *base;  // reserved range, huge-page aligned
sizeClass classes[kClasses];
long committed;      // bytes usable
uint16_t *runClass;  // class + 1 of each run carved (0 = none)
bool broken;         // no reservation possible: use malloc

bool reserve() {
    if (base != nullptr || broken) return base != nullptr;
    void *p = mmap(nullptr, kReserve + kHuge, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) {
        broken = true;
        return false;
    }
    base = reinterpret_cast<char *>((reinterpret_cast<uintptr_t>(p) + kHuge - 1) & ~(uintptr_t)(kHuge - 1));
    runClass = static_cast<uint16_t *>(qx_calloc(kReserve / kRun * (long)sizeof(uint16_t)));
    return true;
}

char *new_run(int cls) {
    if (carved + kRun > committed) {
        if (committed + kExtent > kReserve || mprotect(base + committed, kExtent, PROT_READ | PROT_WRITE) != 0)
            return nullptr;
        // Best effort: without huge pages it is still dense memory.
        madvise(base + committed, kExtent, MADV_HUGEPAGE);
        committed += kExtent;
    }
    char *r = base + carved;
    runClass[carved / kRun] = (uint16_t)(cls + 1);
    carved += kRun;
    return r;
}
#endif

}  // namespace

void *slab_alloc(long size) {
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer sees every object on its own.
    return qx_malloc(size > 0 ? size : 1);
#else
    long rounded = (size + kStep - 1) / kStep * kStep;
    if (rounded <= 0) rounded = kStep;
    int cls = (int)(rounded / kStep) - 1;
    if (cls >= kClasses || !reserve()) return qx_malloc(rounded);
    sizeClass &c = classes[cls];
    if (c.free != nullptr) {
        void *p = c.free;
        c.free = *static_cast<void **>(p);
        return p;
    }
    if (c.next == nullptr || c.next + rounded > c.end) {
        char *r = new_run(cls);
        if (r == nullptr) return qx_malloc(rounded);
        c.next = r;
        c.end = r + kRun / rounded * rounded;
    }
    void *p = c.next;
    c.next += rounded;
    return p;
#endif
}

void slab_free(void *p) {
    if (p == nullptr) return;
#if !defined(__SANITIZE_ADDRESS__)
    char *q = static_cast<char *>(p);
    if (base != nullptr && q >= base && q < base + carved) {
        int cls = runClass[(q - base) / kRun] - 1;
        *static_cast<void **>(p) = classes[cls].free;
        classes[cls].free = p;
        return;
    }
#endif
    free(p);
}

long slab_bytes() { return carved; }
