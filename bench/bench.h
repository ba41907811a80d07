// Shared pieces of the benchmark programs: the null host's counters, the
// prefix sets and destinations, and the rte_lpm peer.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Wrong frames under churn, NAT programming at 100k, memory after rounds of
// new prefixes (churn.cpp).
void bench_churn(bool quick);

// Bridge stations aimed at one slot against random ones (hashflood.cpp).
void bench_hashflood();

// One command through doOneCommand on the benchmarks' command context, and
// the resident set size now (quarx-bench.cpp).
void cmd(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
long rss_bytes();

// The null host (nullhost.cpp): frames handed to sendPack on this thread,
// and, while benchCapture is set, a copy of the last one.
extern thread_local long benchSent;
extern thread_local bool benchCapture;
extern thread_local unsigned char benchLast[2048];
extern thread_local int benchLastLen, benchLastPort;

struct prefix4 {
    uint32_t addr;  // host order, host bits clear
    int len;
};

struct prefix6 {
    uint32_t addr[4];
    int len;
};

// n distinct prefixes with the length mix of a full Internet table.
std::vector<prefix4> make_prefixes4(int n, unsigned seed);
std::vector<prefix6> make_prefixes6(int n, unsigned seed);

// Destinations: an address inside a prefix picked at random.
uint32_t random_dest4(const std::vector<prefix4> &p, uint64_t &rng);
void random_dest6(const std::vector<prefix6> &p, uint64_t &rng, uint32_t *out);

inline uint64_t rng_next(uint64_t &s) {
    // splitmix64: fast, and good enough to spread destinations.
    uint64_t z = (s += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
}

// The rte_lpm peer (peer_lpm.cpp); without DPDK every call reports why.
bool peer_lpm_build(const std::vector<prefix4> &p, std::string &why);
// Lookups per second over the destinations, repeated to about `total`.
double peer_lpm_rate(const std::vector<uint32_t> &dst, long total, uint64_t *check);
long peer_lpm_bytes();
// What pages the peer's tables are on.
const char *peer_lpm_pages();
void peer_lpm_free();
