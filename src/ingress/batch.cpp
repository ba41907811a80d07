// processDataPackets: several frames of one receiving port at once. Each
// frame is processed exactly as processDataPacket processes it, in order;
// the batch only fetches ahead what their route lookups will read. At a
// million routes and random destinations every lookup misses the caches
// two or three times in a row (the trie's entry, the route's hot entry,
// the route's counters); one frame at a time those misses follow one
// another, while here the misses of a whole group of frames are under way
// together. The passes read the frames and tables only: a frame they
// misjudge (tagged, malformed, another VRF after all) merely had something
// fetched for nothing.
#include "quarx.h"

#include "base/bytes.h"
#include "base/wire.h"
#include "containers/tree.h"
#include "pipeline/ports.h"
#include "routing/vrf.h"
#include "runtime/counters.h"
#include "runtime/quiesce.h"

namespace {

const int kEth = 14;  // an untagged Ethernet header

// Frames whose lookups are in flight together: enough to cover a miss,
// few enough that what the first fetched is still cached when it is used.
const int kGroup = 16;

// The route trie of the receiving port's VRF in one family, if the port
// routes (the frames' own VRF is decided again for each of them).
lpm_fib *port_fib(const port2vrf_entry *rec, bool v4) {
    if (rec == nullptr || ld_rlx(rec->cmd) != kModeVrf) return nullptr;
    int id = ld_rlx(rec->vrf);
    vrf2rib_entry *vrf = v4 ? vrf4_find(id) : vrf6_find(id);
    return vrf != nullptr ? tree_fib(&vrf->routes, 128) : nullptr;
}

// Where each frame's lookup stands.
struct ahead {
    lpm_fib *f;             // the frame's trie
    const uint32_t *ent;    // the entry fetched last
    unsigned __int128 key;  // its destination, left-aligned in the family's width
    int depth;              // of the group below ent
    bool v4;
    uint32_t idx;
};

// The destination of an untagged IPv4 or IPv6 frame, left-aligned in the
// key, and the family's trie; false for anything else. Only bytes inside
// the frame are read.
bool frame_dst(const unsigned char *b, int len, lpm_fib *f4, lpm_fib *f6, ahead *a) {
    if (len < kEth + 20) return false;
    unsigned type = get16(b, 12);
    if (type == kEthIpv4 && f4 != nullptr) {
        uint32_t d = get32(b, kEth + 16);
        a->f = f4;
        a->key = d;
        a->v4 = true;
        return lpm_start(f4, d, &a->ent, &a->depth);
    }
    if (type == kEthIpv6 && f6 != nullptr && len >= kEth + 40) {
        unsigned __int128 d = 0;
        for (int w = 0; w < 4; w++) d = d << 32 | get32(b, kEth + 24 + 4 * w);
        a->f = f6;
        a->key = d;
        a->v4 = false;
        return lpm_start(f6, d, &a->ent, &a->depth);
    }
    return false;
}

// The entry fetched last: a leaf gives the route (its hot entry is fetched
// next), an extension the entry one level down (fetched now). False once
// the frame has nothing more to fetch.
bool step(ahead *a) {
    uint32_t e = ld_acq(const_cast<uint32_t &>(*a->ent));
    if (lpm_is_ext(e)) {
        if (a->depth >= (a->v4 ? 32 : 128)) return false;
        a->ent = a->v4 ? lpm_next(e, (uint32_t)a->key, &a->depth) : lpm_next(e, a->key, &a->depth);
        __builtin_prefetch(a->ent);
        return true;
    }
    a->idx = lpm_leaf_idx(e);
    if (a->idx != 0) __builtin_prefetch(lpm_hotOf(a->f, a->idx));
    return false;
}

void fetch_group(packetContext **ctx, const int *len, int n, lpm_fib *f4, lpm_fib *f6) {
    ahead a[kGroup];
    bool deeper[kGroup];  // the frame's lookup goes on
    int lead = -1;        // the last frame whose lookup is fetched
    // The trie's first-level entries.
    for (int i = 0; i < n; i++) {
        a[i].idx = 0;
        const unsigned char *b = ctx[i]->packetBuf + QX_HEADROOM;
        deeper[i] = (unsigned)len[i] <= (unsigned)QX_MAX_FRAME && frame_dst(b, len[i], f4, f6, &a[i]);
        if (!deeper[i]) continue;
        // A frame of the same flow as the one before (bursts of one flow
        // are the rule) reads the lines that one fetches.
        if (lead >= 0 && a[lead].key == a[i].key && a[lead].f == a[i].f) {
            deeper[i] = false;
            continue;
        }
        lead = i;
        __builtin_prefetch(a[i].ent);
    }
    // Down the trie, one level of every frame a round, to the routes' hot
    // entries.
    for (bool any = true; any;) {
        any = false;
        for (int i = 0; i < n; i++) {
            if (!deeper[i]) continue;
            deeper[i] = step(&a[i]);
            any = any || deeper[i];
        }
    }
    // The routes' counters, for writing.
    int64_t *slots = self.slots;
    if (slots == nullptr) return;
    for (int i = 0; i < n; i++) {
        if (a[i].idx == 0) continue;
        uint32_t slot = ld_rlx(lpm_hotOf(a[i].f, a[i].idx)->slot);
        if (slot != 0) __builtin_prefetch(slots + (long)slot * counters::kSlotWords, 1);
    }
}

}  // namespace

extern "C" QX_API void processDataPackets(packetContext **ctx, const int *len, int port, int count) {
    if (ctx == nullptr || len == nullptr) return;
    // One section over the passes and the frames: what the passes read
    // stays until the frames that use it are done.
    readerSection section;
    port2vrf_entry *rec = port == cpuPort ? nullptr : port_record(port);
    lpm_fib *f4 = port_fib(rec, true), *f6 = port_fib(rec, false);
    for (int at = 0; at < count; at += kGroup) {
        int n = count - at < kGroup ? count - at : kGroup;
        if (f4 != nullptr || f6 != nullptr) fetch_group(ctx + at, len + at, n, f4, f6);
        for (int i = 0; i < n; i++) processDataPacket(ctx[at + i], len[at + i], port);
    }
}
