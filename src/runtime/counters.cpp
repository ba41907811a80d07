// Port counter shards: registration and folding.
#include "runtime/counters.h"
#include "runtime/drops.h"

#include <sys/mman.h>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "base/atomics.h"
#include "base/fatal.h"
#include "runtime/quiesce.h"
#include "runtime/slab.h"

namespace counters {

portKey map[kMapSlots];

// Copies are kept after their thread ends (what they counted is folded
// later); a process that starts more packet threads than this over its
// life lets the rest add to the exported records directly.
static const int kMaxShards = 1024;
static shard *all[kMaxShards];
static shard *seen[kMaxShards];  // the values the last fold saw (folder only)
static std::atomic<int> shards{0};
static std::mutex lock;      // the fold
static std::mutex slotLock;  // registration against the writer's commits

// Record slots. Address space for kMaxSlots is set aside in every copy up
// front; the writer commits it a chunk at a time, in every copy at once,
// before it hands out a slot of a new chunk, so a packet thread never
// faults on its slots. Slot 0 is nobody's.
static const long kMaxSlots = 1l << 25;
static const long kChunk = 2048;  // slots committed at a time
static const long kSlotBytes = kSlotWords * (long)sizeof(int64_t);
static const long kPage = 4096;
static std::atomic<long> committed{0};   // slots usable in every copy
static long nextSlot = 1;                // writer only
static std::vector<uint32_t> freeSlots;  // writer only
static int64_t *last;                    // what the last fold saw per slot word
static void **owner;                     // the record of each slot, or null

}  // namespace counters

using namespace counters;

static void *reserve(long bytes) {
    void *p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) qx_fatal("error allocating memory");
    // Slots are counted at random over millions of records: on 4 KiB pages
    // nearly every count would pay a page walk. Best effort.
    madvise(p, bytes, MADV_HUGEPAGE);
    return p;
}

// Fault in slots [from, to) of an array of words per slot: one word of
// every page written, atomically (its owner may be counting on it).
static void touch(void *base, long from, long to, long bytesPerSlot) {
    char *b = static_cast<char *>(base);
    for (long at = from * bytesPerSlot & ~(kPage - 1); at < to * bytesPerSlot; at += kPage)
        cnt_add(*reinterpret_cast<int64_t *>(b + at), 0);
}

static void slots_init() {
    if (owner != nullptr) return;
    last = static_cast<int64_t *>(reserve(kMaxSlots * kSlotBytes));
    owner = static_cast<void **>(reserve(kMaxSlots * (long)sizeof(void *)));
}

// Writer: a slot whose words are zero everywhere, or 0 when none is left.
static uint32_t slot_take() {
    std::lock_guard<std::mutex> g(slotLock);
    slots_init();
    uint32_t s;
    int n = shards.load(std::memory_order_acquire);
    if (!freeSlots.empty()) {
        s = freeSlots.back();
        freeSlots.pop_back();
        for (int i = 0; i < n; i++)
            for (int w = 0; w < kSlotWords; w++) st_rlx(all[i]->slots[(long)s * kSlotWords + w], (int64_t)0);
        // Only a page the fold has written holds memory: it stays so.
        for (int w = 0; w < kSlotWords; w++)
            if (ld_rlx(last[(long)s * kSlotWords + w]) != 0) st_rlx(last[(long)s * kSlotWords + w], (int64_t)0);
        return s;
    }
    if (nextSlot == kMaxSlots) return 0;
    long c = committed.load(std::memory_order_relaxed);
    if (nextSlot >= c) {
        // The packet threads' copies only: the fold's own array and the
        // owners fault in where they are written, off the packet path.
        for (int i = 0; i < n; i++) touch(all[i]->slots, c, c + kChunk, kSlotBytes);
        committed.store(c + kChunk, std::memory_order_release);
    }
    return (uint32_t)nextSlot++;
}

// Claims word w for the field at off unless it is claimed already; true
// when the word is that field's.
static bool claim(recHead *h, int w, unsigned off) {
    std::atomic_ref<uint64_t> claims(h->claims);
    uint64_t c = claims.load(std::memory_order_relaxed);
    // Release: the fold that sees the claim sees the record complete.
    while (claim_of(c, w) == 0 && !claims.compare_exchange_weak(c, c | claim_lane(w, off + 1),
                                                                std::memory_order_release, std::memory_order_relaxed)) {
    }
    return claim_of(c, w) == 0 || claim_of(c, w) == (int)off + 1;
}

uint32_t counted_claimPair(void *rec, unsigned offPackets, unsigned offBytes) {
    recHead *h = head_of(rec);
    int wp = word_of(offPackets), wb = word_of(offBytes);
    if (h->slot == 0 || wp == wb) return 0;
    bool p = claim(h, wp, offPackets), b = claim(h, wb, offBytes);
    return p && b ? h->slot : 0;
}

void cnt_addSlow(void *rec, unsigned off, int64_t v) {
    int64_t *slots = self.slots;
    recHead *h = head_of(rec);
    int w = word_of(off);
    if (slots != nullptr) {
        if (claim(h, w, off)) {
            int64_t &cell = slots[(long)h->slot * kSlotWords + w];
            own_add(cell, v);
            return;
        }
    }
    cnt_add(*reinterpret_cast<int64_t *>(static_cast<char *>(rec) + off), v);
}

void *counted_new(long size) {
    char *p = static_cast<char *>(slab_alloc(size + (long)sizeof(recHead)));
    recHead *h = reinterpret_cast<recHead *>(p);
    uint32_t s = slot_take();
    h->slot = s;
    h->claims = 0;
    if (s == 0)
        for (int w = 0; w < kSlotWords; w++) h->claims |= claim_lane(w, kNoClaim);
    h->spare = 0;
    void *rec = p + sizeof(recHead);
    if (s != 0) st_rel(owner[s], rec);
    return rec;
}

void counted_unlink(void *rec) {
    uint32_t s = head_of(rec)->slot;
    if (s != 0) st_rel(owner[s], (void *)nullptr);
}

void counted_free(void *rec) {
    recHead *h = head_of(rec);
    if (h->slot != 0) {
        std::lock_guard<std::mutex> g(slotLock);
        freeSlots.push_back(h->slot);
    }
    slab_free(h);
}

portCnt port_rxOther(ifaceStat_entry *stat, int port, int len) {
    drops_frameOf(stat, port);
    portCnt st = port_cnt(stat);
    port_add2(st, st->rxBytes, len, st->rxPackets, 1);
    return st;
}

void counters_setPort(int port, const ifaceStat_entry *rec) {
    for (portKey &k : map)
        if (k.rec != nullptr && k.port == port) k.rec = nullptr;
    // Rebuilt whole: a removed entry must not cut a probe chain.
    portKey old[kMapSlots];
    memcpy(old, map, sizeof map);
    memset(map, 0, sizeof map);
    auto put = [](const ifaceStat_entry *r, int p) {
        int i = map_slot(r);
        while (map[i].rec != nullptr) i = (i + 1) & (kMapSlots - 1);
        map[i] = {r, p};
    };
    for (const portKey &k : old)
        if (k.rec != nullptr) put(k.rec, k.port);
    if (rec != nullptr) put(rec, port);
}

static shard *shard_new() {
    void *p = aligned_alloc(alignof(shard), sizeof(shard));
    if (p == nullptr) qx_fatal("error allocating memory");
    memset(p, 0, sizeof(shard));
    return static_cast<shard *>(p);
}

void counters_register() {
    if (self.ports != nullptr) return;
    std::lock_guard<std::mutex> f(lock);
    std::lock_guard<std::mutex> g(slotLock);
    int n = shards.load(std::memory_order_relaxed);
    if (n == kMaxShards) return;
    all[n] = shard_new();
    seen[n] = shard_new();
    all[n]->slots = static_cast<int64_t *>(reserve(kMaxSlots * kSlotBytes));
    touch(all[n]->slots, 0, committed.load(std::memory_order_relaxed), kSlotBytes);
    shards.store(n + 1, std::memory_order_release);
    self.ports = all[n];
    self.slots = all[n]->slots;
}

// Every record slot's gain since the last fold, into its record's fields.
// Inside a reader section: a record unlinked meanwhile stays until it ends.
static void fold_records(int n) {
    readerSection in;
    // Zero until the first slot is committed, and the arrays exist then.
    long top = committed.load(std::memory_order_acquire);
    for (long s = 1; s < top; s++) {
        void *rec = ld_acq(owner[s]);
        if (rec == nullptr) continue;
        uint64_t claims = ld_acq(head_of(rec)->claims);
        for (int w = 0; w < kSlotWords; w++) {
            int o = claim_of(claims, w);
            if (o == 0 || o == kNoClaim) continue;
            long at = s * kSlotWords + w;
            int64_t sum = 0;
            for (int i = 0; i < n; i++) sum += ld_rlx(all[i]->slots[at]);
            int64_t was = ld_rlx(last[at]);
            if (sum == was) continue;
            cnt_add(*reinterpret_cast<int64_t *>(static_cast<char *>(rec) + (o - 1)), sum - was);
            st_rlx(last[at], sum);
        }
    }
}

extern "C" QX_API void foldCounters(void) {
    std::lock_guard<std::mutex> g(lock);
    int n = shards.load(std::memory_order_acquire);
    const int words = (int)(sizeof(ifaceStat_entry) / sizeof(int64_t));
    for (int s = 0; s < n; s++) {
        for (int p = 0; p < QX_MAX_PORTS; p++) {
            ifaceStat_entry *dst = ifaceStat[p];
            if (dst == nullptr) continue;
            int64_t *cur = reinterpret_cast<int64_t *>(&all[s]->port[p]);
            int64_t *old = reinterpret_cast<int64_t *>(&seen[s]->port[p]);
            int64_t *out = reinterpret_cast<int64_t *>(dst);
            for (int w = 0; w < words; w++) {
                int64_t v = ld_rlx(cur[w]);
                if (v == old[w]) continue;
                cnt_add(out[w], v - old[w]);
                old[w] = v;
            }
        }
    }
    fold_records(n);
}
