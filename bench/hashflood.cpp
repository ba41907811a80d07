// Stations chosen to share one slot: the bridge's station table with
// 65,536 MACs a sender could compute against an unkeyed station hash,
// ((w01 * kTableMul) ^ w2) * kTableGolden, beside as many random ones:
// programming them through doOneCommand, and frames to each of them.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "bench.h"
#include "containers/table.h"

namespace {

struct station {
    uint32_t a, b;  // the bridge key's words 1 and 2: MAC bytes 2-5, bytes 0-1
};

uint64_t inverse(uint64_t odd) {
    uint64_t x = odd;  // Newton's iteration, doubling the correct bits
    for (int i = 0; i < 6; i++) x *= 2 - odd * x;
    return x;
}

// For every unicast value of the first two bytes, two values of the last
// four that give an unkeyed hash below 2^44: the first slot of any index
// of up to 2^20 slots.
std::vector<station> aimed(int32_t bridge) {
    const uint64_t c2inv = inverse(kTableGolden);
    const uint32_t c1inv = (uint32_t)inverse(kTableMul);
    const uint64_t c = (uint64_t)(uint32_t)bridge * kTableMul;
    std::vector<station> out;
    for (uint32_t b = 0; b < 65536; b++) {
        if (b & 0x100) continue;  // a group address
        for (uint64_t u = 0; u < 2; u++) {
            uint64_t t = (uint64_t)(uint32_t)(((uint32_t)c ^ b) * (uint32_t)kTableGolden) | u << 32;
            uint64_t y = t * c2inv;
            out.push_back({((uint32_t)(y >> 32) - (uint32_t)(c >> 32)) * c1inv, b});
        }
    }
    return out;
}

std::vector<station> random_stations(size_t n) {
    std::mt19937_64 g(7);
    std::vector<station> out;
    for (size_t i = 0; i < n; i++) out.push_back({(uint32_t)g(), (uint32_t)(g() & 0xfeff)});
    return out;
}

void mac_text(const station &s, char *out) {
    snprintf(out, 18, "%02x:%02x:%02x:%02x:%02x:%02x", s.b >> 8 & 255, s.b & 255, s.a >> 24, s.a >> 16 & 255,
             s.a >> 8 & 255, s.a & 255);
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void run(const char *label, const std::vector<station> &st) {
    initTables();
    printCmds = 0;
    cmd("portbridge add 0 1");
    cmd("portbridge add 1 1");
    cmd("bridgemac add 1 02:00:00:00:00:01 0");
    char mac[18];
    auto t0 = std::chrono::steady_clock::now();
    for (const station &s : st) {
        mac_text(s, mac);
        cmd("bridgemac add 1 %s 1", mac);
    }
    double install = seconds_since(t0);

    packetContext ctx;
    memset(&ctx, 0, sizeof ctx);
    if (initContext(&ctx) != 0) return;
    long sent = benchSent;
    t0 = std::chrono::steady_clock::now();
    for (const station &s : st) {
        unsigned char *f = ctx.packetBuf + QX_HEADROOM;
        memset(f, 0, 64);
        unsigned char d[6] = {(unsigned char)(s.b >> 8),  (unsigned char)s.b,        (unsigned char)(s.a >> 24),
                              (unsigned char)(s.a >> 16), (unsigned char)(s.a >> 8), (unsigned char)s.a};
        memcpy(f, d, 6);
        memcpy(f + 6, "\x02\x00\x00\x00\x00\x01\x08\x00\x45", 9);
        ctx.stat = ifaceStat[0];
        processDataPacket(&ctx, 60, 0);
        refillContext(&ctx);
    }
    double fwd = seconds_since(t0);
    printf("flood\t%s\t%zu\t%.0f\t%.0f\t%ld\n", label, st.size(), st.size() / install, fwd * 1e9 / (double)st.size(),
           benchSent - sent);
    fflush(stdout);
}

}  // namespace

void bench_hashflood() {
    std::vector<station> a = aimed(1);
    run("random stations", random_stations(a.size()));
    run("stations aimed at one slot of an unkeyed hash", a);
}
