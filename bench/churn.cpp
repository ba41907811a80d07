// Tables under change: wrong frames while the command thread churns other
// records of the tables the traffic reads, NAT translation programming with
// 100k installed, and memory after rounds of never-seen prefixes. Written
// against the exported interface only, so the same file measures any build.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench.h"
#include "quarx.h"

namespace {

// Sends known frames through the data plane on two threads while the calling thread issues table
// commands, and counts every result that differs from what was recorded before the commands began.
// Each scenario sets up its tables with plane(), then hands wrong_frames its traffic and a churn
// callback that touches only records the traffic should not depend on. Two further measurements
// run without traffic: the rate of NAT translation commands, and resident memory after rounds of
// route adds and deletes. Results go to stdout as tab-separated rows starting with churn, prog or
// mem.
typedef std::vector<unsigned char> frame;

// Ethernet + IPv4 + UDP, checksums right.
frame udp4(uint32_t src, uint32_t dst, int sport, int dport) {
    // Addresses and ports are in host order and written out big-endian. The length is 60 bytes: 14
    // Ethernet, 20 IPv4, 8 UDP and 18 of zero payload.
    frame f(14 + 20 + 8 + 18, 0);
    const unsigned char macs[12] = {2, 0, 0, 0, 0, 2, 2, 0, 0, 0, 0, 1};
    memcpy(f.data(), macs, 12);
    f[12] = 0x08;
    unsigned char *ip = f.data() + 14;
    ip[0] = 0x45;
    int tot = 20 + 8 + 18;
    ip[2] = tot >> 8, ip[3] = tot & 255;
    ip[8] = 64, ip[9] = 17;
    for (int i = 0; i < 4; i++) ip[12 + i] = src >> (24 - 8 * i), ip[16 + i] = dst >> (24 - 8 * i);
    // Summed while bytes 10 and 11 are still zero, as the header checksum requires. The UDP
    // checksum stays 0, which in IPv4 means none was computed.
    uint32_t s = 0;
    for (int i = 0; i < 20; i += 2) s += (ip[i] << 8) | ip[i + 1];
    while (s >> 16) s = (s & 0xffff) + (s >> 16);
    ip[10] = ~s >> 8, ip[11] = ~s & 255;
    unsigned char *u = ip + 20;
    u[0] = sport >> 8, u[1] = sport & 255, u[2] = dport >> 8, u[3] = dport & 255;
    u[5] = 8 + 18;
    return f;
}

// What a frame must give: sent (on port, exactly these bytes) or not sent
// to any data port.
struct expect {
    frame in;
    int port;  // -1: must not leave by a data port
    // Filled in by wrong_frames before the packet threads start, and only read after that; unused
    // when port is -1.
    frame out;
};

// A frame expected not to leave may still be sent to this port without counting as wrong.
const int kCpu = 8;

// One frame through the data plane on this thread, with what left kept.
bool run_one(packetContext &ctx, const frame &in, int &port, frame &out) {
    memcpy(ctx.packetBuf + QX_HEADROOM, in.data(), in.size());
    ctx.stat = ifaceStat[0];
    // The counter and the capture buffer are thread-local, so a comparison before and after sees
    // only this thread's frames. If one input caused several sends, only the last would be kept.
    // On false, port and out are left as they were.
    long before = benchSent;
    benchCapture = true;
    benchLastLen = 0;
    processDataPacket(&ctx, (int)in.size(), 0);
    benchCapture = false;
    refillContext(&ctx);
    if (benchSent == before) return false;
    port = benchLastPort;
    out.assign(benchLast, benchLast + benchLastLen);
    return true;
}

// Traffic from two packet threads while churn(i) runs on this thread for a
// while; prints frames, wrong frames and the command rate.
template <class Churn>
void wrong_frames(const char *label, std::vector<expect> traffic, Churn churn, double seconds) {
    packetContext ctx;
    memset(&ctx, 0, sizeof ctx);
    if (initContext(&ctx) != 0) abort();
    // A quiet pass first: the bytes that leave now become the reference, so the test checks that
    // output stays the same under churn, while only the port is checked against a fixed value.
    // Entries with port -1 are not tried here.
    for (expect &e : traffic) {
        int port = -1;
        frame out;
        if (e.port >= 0) {
            if (!run_one(ctx, e.in, port, out) || port != e.port) {
                printf("churn\t%s\tn/a\tn/a\tn/a\tthe set-up does not forward\n", label);
                return;
            }
            e.out = out;
        }
    }
    std::atomic<bool> stop{false};
    std::atomic<long> frames{0}, wrong{0};
    std::vector<std::thread> pts;
    for (int t = 0; t < 2; t++)
        pts.emplace_back([&, t] {
            packetContext c;
            memset(&c, 0, sizeof c);
            if (initContext(&c) != 0) abort();
            long n = 0, bad = 0;
            frame out;
            // Starting at t puts the two threads on different entries when there is more than one.
            for (size_t i = t; !stop.load(std::memory_order_relaxed); i++, n++) {
                const expect &e = traffic[i % traffic.size()];
                int port = -1;
                bool sent = run_one(c, e.in, port, out);
                // With port 4 expected, no frame, another port or a single differing byte is
                // wrong. With -1, only a frame sent to a port other than kCpu is.
                if (e.port >= 0 ? (!sent || port != e.port || out != e.out) : (sent && port != kCpu)) bad++;
            }
            frames += n;
            wrong += bad;
        });
    long cmds = 0;
    auto t0 = std::chrono::steady_clock::now();
    double el = 0;
    for (int i = 0; el < seconds; i++) {
        // The callback returns how many commands it issued, which gives the rate printed below.
        cmds += churn(i);
        el = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    stop = true;
    // Threads add their counts only as they finish, so the totals are complete only after the
    // join.
    for (auto &t : pts) t.join();
    printf("churn\t%s\t%ld\t%ld\t%.0f\t\n", label, frames.load(), wrong.load(), cmds / el);
}

void plane() {
    initTables();
    punts = 10;
    printCmds = 0;
    cmd("portvrf add 0 1");
    cmd("portvrf add 4 1");
    cmd("portvrf add 5 1");
    cmd("neigh4 add 100 10.0.4.2 02:00:00:00:04:02 1 02:00:00:00:04:01 4");
    cmd("route4 add 10.1.0.0 16 100 0 1");
}

void churn_wrong_frames(double seconds) {
    const uint32_t dst = 0x0a010107;  // 10.1.1.7
    plane();
    wrong_frames(
        "routed ipv4; neighbours 99 and 101 and routes beside it churn", {{udp4(0xc0000209, dst, 1000, 53), 4, {}}},
        [](int i) {
            int id = i % 2 ? 99 : 101;
            cmd("neigh4 add %d 10.0.5.%d 02:00:00:00:05:%02x 1 02:00:00:00:05:01 5", id, i % 200, i % 256);
            cmd("route4 add 10.1.%d.0 24 %d 0 1", 2 + i % 200, id);
            cmd("route4 del 10.1.%d.0 24 0 0 1", 2 + (i + 100) % 200);
            cmd("neigh4 del %d 10.0.5.1 x 1", i % 2 ? 101 : 99);
            return 4;
        },
        seconds);
    plane();
    cmd("natcfg4 add 1 10 permit 0 0 10.9.0.0 255.255.0.0 0.0.0.0 0.0.0.0 0 0 0 0 0 0 0 0 0 0");
    cmd("nattrns4 add 1 17 10.9.0.5 1234 10.1.1.7 53 10.9.9.9 4321 10.1.1.7 53");
    wrong_frames(
        "NAT flow; translations with neighbouring keys churn", {{udp4(0x0a090005, dst, 1234, 53), 4, {}}},
        [](int i) {
            int sp = 1234 + (i % 2 ? 1 : -1) * (1 + i % 8);
            cmd("nattrns4 add 1 17 10.9.0.5 %d 10.1.1.7 53 10.9.%d.8 %d 10.1.1.8 54", sp, i % 200, 5000 + i % 1000);
            cmd("nattrns4 add 1 17 10.9.0.%d 1234 10.1.1.7 53 10.9.9.7 6666 10.1.1.9 55", 6 + i % 4);
            cmd("nattrns4 del 1 17 10.9.0.5 %d 10.1.1.7 53", 1234 + (i % 2 ? -1 : 1) * (1 + (i + 3) % 8));
            cmd("nattrns4 del 1 17 10.9.0.%d 1234 10.1.1.7 53", 6 + (i + 2) % 4);
            return 4;
        },
        seconds);
    plane();
    cmd("inacl4 add 0 20 deny 17 255 0.0.0.0 0.0.0.0 0.0.0.0 0.0.0.0 0 0 80 65535 0 0 0 0 0 0");
    cmd("inacl4 add 0 30 permit 0 0 0.0.0.0 0.0.0.0 0.0.0.0 0.0.0.0 0 0 0 0 0 0 0 0 0 0");
    wrong_frames(
        "denied and permitted flows; other permit rules churn",
        {{udp4(0xc0000209, dst, 1234, 80), -1, {}}, {udp4(0xc0000209, dst, 1234, 53), 4, {}}},
        [](int i) {
            cmd("inacl4 add 0 %d permit 6 255 0.0.0.0 0.0.0.0 0.0.0.0 0.0.0.0 0 0 9999 65535 0 0 0 0 0 0", 10 + i % 9);
            cmd("inacl4 add 0 %d permit 17 255 0.0.0.0 0.0.0.0 0.0.0.0 0.0.0.0 0 0 7777 65535 0 0 0 0 0 0", 21 + i % 8);
            cmd("inacl4 del 0 %d", 10 + (i + 4) % 9);
            cmd("inacl4 del 0 %d", 21 + (i + 4) % 8);
            return 4;
        },
        seconds);
}

// Adds and deletes of one translation each with 100k installed.
void nat_programming() {
    plane();
    const int n = 100000;
    for (int i = 0; i < n; i++)
        cmd("nattrns4 add 1 17 10.%d.%d.%d 1000 10.1.1.7 53 10.9.9.9 %d 10.1.1.7 53", 20 + i / 65536, (i / 256) % 256,
            i % 256, 1024 + i % 60000);
    const int m = 100000;
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < m; i++)
        cmd("nattrns4 add 1 17 10.200.%d.%d 2000 10.1.1.7 53 10.9.9.9 %d 10.1.1.7 53", (i / 256) % 256, i % 256,
            1024 + i % 60000);
    auto t1 = std::chrono::steady_clock::now();
    for (int i = 0; i < m; i++) cmd("nattrns4 del 1 17 10.200.%d.%d 2000 10.1.1.7 53", (i / 256) % 256, i % 256);
    auto t2 = std::chrono::steady_clock::now();
    double a = std::chrono::duration<double>(t1 - t0).count(), d = std::chrono::duration<double>(t2 - t1).count();
    printf("prog\tNAT translations with 100k installed\t%.0f\t%.0f\n", m / a, m / d);
}

// Rounds of a million prefixes never seen before, added and deleted.
void prefix_rounds(int rounds, int perRound) {
    plane();
    uint32_t next = 1;
    std::string rss;
    long first = 0, last = 0;
    for (int r = 0; r < rounds; r++) {
        uint32_t start = next;
        for (int i = 0; i < perRound; i++) {
            uint32_t a = next++ * 2654435761u;
            // /24s and /32s spread over the space, never repeated.
            if (next & 1) cmd("route4 add %u.%u.%u.0 24 100 0 1", a >> 24, (a >> 16) & 255, (a >> 8) & 255);
            else cmd("route4 add %u.%u.%u.%u 32 100 0 1", a >> 24, (a >> 16) & 255, (a >> 8) & 255, a & 255);
        }
        next = start;
        for (int i = 0; i < perRound; i++) {
            uint32_t a = next++ * 2654435761u;
            if (next & 1) cmd("route4 del %u.%u.%u.0 24 100 0 1", a >> 24, (a >> 16) & 255, (a >> 8) & 255);
            else cmd("route4 del %u.%u.%u.%u 32 100 0 1", a >> 24, (a >> 16) & 255, (a >> 8) & 255, a & 255);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        cmd("route4 del 1.1.1.0 24 100 0 1");  // the writer reclaims what is due
        last = rss_bytes();
        if (r == 0) first = last;
        char b[32];
        snprintf(b, sizeof b, "%s%.0f", r ? " " : "", last / 1048576.0);
        rss += b;
    }
    printf(
        "mem\tRSS after %d rounds of %dk new prefixes added and deleted\t-\t%.0f\tafter each round (MiB): %s; "
        "last/first %.3f\n",
        rounds, perRound / 1000, last / 1048576.0, rss.c_str(), first > 0 ? (double)last / first : 0.0);
}

}  // namespace

void bench_churn(bool quick) {
    // The quick flag shortens the traffic runs and the prefix rounds; the NAT measurement is the
    // same size either way.
    churn_wrong_frames(quick ? 0.5 : 2.0);
    nat_programming();
    prefix_rounds(5, quick ? 200000 : 1000000);
}
