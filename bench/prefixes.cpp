// Prefix sets with the shape of a full table: most IPv4 prefixes are /24,
// then /22 and /23, a tail up to /8 and hardly anything longer than /24;
// IPv6 prefixes cluster under a few thousand /32 allocations, mostly /48,
// /32, /44 and /40.
#include <unordered_set>

#include "bench.h"

namespace {

struct share {
    int len;
    int perMille;
};

const share kMix4[] = {{8, 1},   {12, 1},  {13, 2},   {14, 4},   {15, 6},   {16, 13}, {17, 8}, {18, 15}, {19, 25},
                       {20, 40}, {21, 45}, {22, 110}, {23, 100}, {24, 627}, {25, 1},  {28, 1}, {32, 1}};

const share kMix6[] = {{28, 5},  {29, 30}, {32, 110}, {34, 10}, {36, 30}, {40, 50}, {42, 15}, {44, 80},
                       {46, 30}, {47, 30}, {48, 500}, {52, 15}, {56, 40}, {60, 15}, {64, 30}, {128, 10}};

// Walks the running sum until it passes the draw: with kMix4, 0 gives /8, 1 gives /12, and 2 or 3
// give /13.
int pick_len(const share *mix, int n, uint64_t &rng) {
    int r = (int)(rng_next(rng) % 1000), acc = 0;
    for (int i = 0; i < n; i++) {
        acc += mix[i].perMille;
        if (r < acc) return mix[i].len;
    }
    return mix[n - 1].len;
}

// Shifting by 32 is undefined, so both ends are handled apart. Clamping also lets the IPv6 callers
// pass len - 32 * w: a /48 gives 48, 16, -16 and -48, hence ffffffff, ffff0000, 0 and 0.
uint32_t mask32(int len) { return len <= 0 ? 0 : len >= 32 ? 0xffffffffu : ~(0xffffffffu >> len); }

}  // namespace

std::vector<prefix4> make_prefixes4(int n, unsigned seed) {
    uint64_t rng = seed * 7919ull + 1;
    std::vector<prefix4> out;
    std::unordered_set<uint64_t> seen;
    out.reserve(n);
    while ((int)out.size() < n) {
        int len = n == 1 ? 24 : pick_len(kMix4, sizeof kMix4 / sizeof kMix4[0], rng);
        uint32_t a = (uint32_t)rng_next(rng);
        uint32_t first = 1 + (a >> 24) % 223;  // unicast space, 1 to 223
        if (first == 127) continue;
        a = ((first << 24) | (a & 0x00ffffff)) & mask32(len);
        if (!seen.insert(((uint64_t)len << 32) | a).second) continue;
        out.push_back({a, len});
    }
    return out;
}

std::vector<prefix6> make_prefixes6(int n, unsigned seed) {
    uint64_t rng = seed * 104729ull + 3;
    int allocs = n / 40 + 1;
    std::vector<uint32_t> pool(allocs);
    for (auto &p : pool) p = 0x20000000 | ((uint32_t)rng_next(rng) & 0x1fffffff);  // 2000::/3
    std::vector<prefix6> out;
    std::unordered_set<std::string> seen;
    out.reserve(n);
    while ((int)out.size() < n) {
        int len = n == 1 ? 48 : pick_len(kMix6, sizeof kMix6 / sizeof kMix6[0], rng);
        prefix6 p;
        p.len = len;
        p.addr[0] = pool[rng_next(rng) % allocs];
        for (int w = 1; w < 4; w++) p.addr[w] = (uint32_t)rng_next(rng);
        for (int w = 0; w < 4; w++) p.addr[w] &= mask32(len - 32 * w);
        std::string key((const char *)p.addr, 16);
        key += (char)len;
        if (!seen.insert(key).second) continue;
        out.push_back(p);
    }
    return out;
}

// Picks evenly among prefixes, not addresses, and fills the host bits at random; p must not be
// empty. A longer prefix in the set may also cover the result.
uint32_t random_dest4(const std::vector<prefix4> &p, uint64_t &rng) {
    const prefix4 &x = p[rng_next(rng) % p.size()];
    return x.addr | ((uint32_t)rng_next(rng) & ~mask32(x.len));
}

void random_dest6(const std::vector<prefix6> &p, uint64_t &rng, uint32_t *out) {
    const prefix6 &x = p[rng_next(rng) % p.size()];
    for (int w = 0; w < 4; w++) out[w] = x.addr[w] | ((uint32_t)rng_next(rng) & ~mask32(x.len - 32 * w));
}
