// Port counter shards: registration and folding.
#include "runtime/counters.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "runtime/atomics.h"
#include "runtime/fatal.h"

namespace counters {

thread_local shard *mine __attribute__((tls_model("initial-exec")));
portKey map[kMapSlots];

// Copies are kept after their thread ends (what they counted is folded
// later); a process that starts more packet threads than this over its
// life lets the rest add to the exported records directly.
static const int kMaxShards = 1024;
static shard *all[kMaxShards];
static shard *seen[kMaxShards];   // the values the last fold saw (folder only)
static std::atomic<int> shards{0};
static std::mutex lock;

}  // namespace counters

using namespace counters;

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
    if (mine != nullptr) return;
    std::lock_guard<std::mutex> g(lock);
    int n = shards.load(std::memory_order_relaxed);
    if (n == kMaxShards) return;
    all[n] = shard_new();
    seen[n] = shard_new();
    shards.store(n + 1, std::memory_order_release);
    mine = all[n];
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
}
