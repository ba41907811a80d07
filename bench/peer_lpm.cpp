// The peer of the route lookup: DPDK's rte_lpm, given the same prefixes and
// the same destinations. Built only when libdpdk is found; otherwise every
// call says so.
#include <sys/mman.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "bench.h"

#ifdef QUARX_BENCH_DPDK
#include <rte_eal.h>
#include <rte_errno.h>
#include <rte_lcore.h>
#include <rte_lpm.h>

static struct rte_lpm *peer;
static long peerBytes;

// Without the EAL's huge pages (it runs with --no-huge) the tables sit on
// small pages, where ours are asked onto huge ones (MADV_HUGEPAGE): at a
// million prefixes that is a page walk per lookup on one side only. So the
// peer's tables are put on huge pages the same way. The EAL's memory is
// shared memory (a memfd), which the kernel may keep off huge pages; then
// the whole huge pages inside the table are moved onto private anonymous
// memory, contents copied, where the same advice applies. The EAL's own
// bookkeeping lies outside them. What each table got is in peerPages.
static std::string peerPages;

#ifndef MADV_COLLAPSE
#define MADV_COLLAPSE 25
#endif

static bool huge_pages(void *p, long bytes, const char *what, std::string &why) {
    const uintptr_t huge = 2ul << 20;
    uintptr_t a = (reinterpret_cast<uintptr_t>(p) + huge - 1) & ~(huge - 1);
    uintptr_t b = (reinterpret_cast<uintptr_t>(p) + bytes) & ~(huge - 1);
    std::string got = "small pages (smaller than one huge page)";
    if (b > a) {
        void *at = reinterpret_cast<void *>(a);
        size_t len = b - a;
        if (madvise(at, len, MADV_HUGEPAGE) == 0 && madvise(at, len, MADV_COLLAPSE) == 0) {
            got = "huge pages";
        } else {
            std::vector<char> copy(static_cast<char *>(at), static_cast<char *>(at) + len);
            if (mmap(at, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) == MAP_FAILED) {
                why = std::string("moving the peer's table onto huge pages: ") + strerror(errno);
                return false;
            }
            got = madvise(at, len, MADV_HUGEPAGE) == 0 ? "huge pages (MADV_HUGEPAGE, moved off the EAL's memfd)"
                                                       : std::string("small pages (madvise: ") + strerror(errno) + ")";
            memcpy(at, copy.data(), len);
        }
    }
    if (!peerPages.empty()) peerPages += ", ";
    peerPages += std::string(what) + " on " + got;
    return true;
}

static bool eal_up(std::string &why) {
    static int state = 0;  // 0 not tried, 1 up, -1 failed
    if (state == 0) {
        // No huge pages, devices or files needed: rte_lpm only wants the
        // EAL's memory allocator.
        const char *argv[] = {"quarx-bench",
                              "--no-huge",
                              "-m",
                              "1536",
                              "--no-pci",
                              "--no-shconf",
                              "--no-telemetry",
                              "--log-level=lib.*:error",
                              "-l",
                              "0"};
        int argc = sizeof argv / sizeof argv[0];
        state = rte_eal_init(argc, const_cast<char **>(argv)) < 0 ? -1 : 1;
        if (state < 0) why = std::string("rte_eal_init failed: ") + rte_strerror(rte_errno);
    }
    if (state < 0 && why.empty()) why = "rte_eal_init failed earlier";
    return state > 0;
}

bool peer_lpm_build(const std::vector<prefix4> &p, std::string &why) {
    if (!eal_up(why)) return false;
    peer_lpm_free();
    int tbl8 = 0;
    for (auto &x : p) tbl8 += x.len > 24;
    rte_lpm_config cfg{};
    cfg.max_rules = (uint32_t)p.size() + 16;
    cfg.number_tbl8s = (uint32_t)tbl8 + 256;
    cfg.flags = 0;
    peer = rte_lpm_create("quarx_peer", SOCKET_ID_ANY, &cfg);
    if (peer == nullptr) {
        why = std::string("rte_lpm_create failed: ") + rte_strerror(rte_errno);
        return false;
    }
    for (size_t i = 0; i < p.size(); i++) {
        if (rte_lpm_add(peer, p[i].addr, (uint8_t)p[i].len, (uint32_t)(i & 0xffffff)) != 0) {
            why = "rte_lpm_add failed";
            return false;
        }
    }
    peerPages.clear();
    if (!huge_pages(peer->tbl24, sizeof peer->tbl24, "tbl24", why) ||
        !huge_pages(peer->tbl8, (long)cfg.number_tbl8s * 256 * sizeof peer->tbl8[0], "tbl8", why))
        return false;
    // tbl24, the groups of 256 for the longer prefixes, and the rules.
    peerBytes = (1l << 24) * 4 + (long)cfg.number_tbl8s * 256 * 4 + (long)cfg.max_rules * 8;
    return true;
}

// Out of line, so that callgrind can count this loop's instructions alone.
__attribute__((noinline)) uint64_t peer_lookups(const std::vector<uint32_t> &dst, long rounds) {
    uint64_t acc = 0;
    for (long r = 0; r < rounds; r++)
        for (uint32_t d : dst) {
            uint32_t nh = 0;
            if (rte_lpm_lookup(peer, d, &nh) == 0) acc += nh;
        }
    return acc;
}

double peer_lpm_rate(const std::vector<uint32_t> &dst, long total, uint64_t *check) {
    long rounds = total / (long)dst.size() + 1;
    auto t0 = std::chrono::steady_clock::now();
    *check = peer_lookups(dst, rounds);
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return rounds * (double)dst.size() / s;
}

long peer_lpm_bytes() { return peerBytes; }

const char *peer_lpm_pages() { return peerPages.c_str(); }

void peer_lpm_free() {
    if (peer != nullptr) rte_lpm_free(peer);
    peer = nullptr;
}

#else

bool peer_lpm_build(const std::vector<prefix4> &, std::string &why) {
    why = "libdpdk was not found when this was built";
    return false;
}
double peer_lpm_rate(const std::vector<uint32_t> &, long, uint64_t *) { return 0; }
long peer_lpm_bytes() { return 0; }
const char *peer_lpm_pages() { return ""; }
void peer_lpm_free() {}

#endif
