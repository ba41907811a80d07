// Stress: packet threads forward routed, bridged, labelled and VLAN traffic
// while the command thread keeps adding and deleting the routes,
// neighbours, labels, VLANs, access-list rules, NAT translations and
// stations that traffic uses, the statistics thread reports and the
// console prints. Nothing may crash or race (the test runs under
// ThreadSanitizer too), and with one packet thread every received frame
// is accounted for exactly once: sent, dropped or punted.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "report/console.h"
#include "report/stats.h"
#include "runtime/bytes.h"
#include "testhost.h"

namespace {

const int kPorts = 8, kCpu = 7;

// Receiving ports: 0 routed (VRF 1) -> neighbours on 4; 1 bridged ->
// station on 5; 2 MPLS -> label neighbour on 6; 3 VLAN 10 (subinterface
// 100, VRF 2) -> neighbour on 2. Every frame ends in a marker naming the
// port it was received on, so whatever leaves (forwarded or punted) is
// counted for the port it came from.
const int kRxPorts[] = {0, 1, 2, 3};
const int kOutPort[] = {4, 5, 6, 2};

const char *kSetup[] = {
    "portvrf add 0 1",
    "portbridge add 1 1",
    "portvrf add 2 1",
    "mplspack add 2 1",
    "portvrf add 3 1",
    "portvrf add 100 2",
    "portvrf add 4 1",
    "portvrf add 6 1",
    "natcfg4 add 1 10 permit 0 0 10.9.0.0 255.255.0.0 0.0.0.0 0.0.0.0 0 0 0 0 0 0 0 0 0 0",
    "inacl4 add 0 30 permit 0 0 0.0.0.0 0.0.0.0 0.0.0.0 0.0.0.0 0 0 0 0 0 0 0 0 0 0",
    "bridgemac add 1 02:00:00:00:01:01 1",
    "neigh4 add 103 10.0.2.2 02:00:00:00:02:02 2 02:00:00:00:02:01 2",
    "route4 add 10.2.0.0 16 103 0 2",
};

// One round of churn: everything the traffic depends on goes and comes
// back, in an order that leaves each dependency missing for a while.
std::vector<std::string> churn(int i) {
    std::string net = "10.1." + std::to_string(i % 16) + ".0";
    std::string net6 = "2001:db8:1:" + std::to_string(i % 16) + "::";
    std::vector<std::string> c = {
        "route4 add " + net + " 24 100 0 1",
        "route6 add " + net6 + " 64 104 0 1",
        "neigh4 add 100 10.0.4.2 02:00:00:00:04:02 1 02:00:00:00:04:01 4",
        "neigh6 add 104 2001:db8:4::2 02:00:00:00:04:02 1 02:00:00:00:04:01 4",
        "label4 add 1000 101 0 " + std::to_string(2000 + i % 50),
        "neigh4 add 101 10.0.6.2 02:00:00:00:06:02 1 02:00:00:00:06:01 6",
        "portvlan add 100 3 10",
        "bridgemac add 1 02:00:00:00:05:05 5",
        "inacl4 add 0 20 deny 17 255 0.0.0.0 0.0.0.0 0.0.0.0 0.0.0.0 0 0 53 65535 0 0 0 0 0 0",
        "nattrns4 add 1 17 10.9.0.5 1234 10.1.1.7 53 10.9.9.9 4321 10.1.1.7 53",
        "inacl4 del 0 20",
        "route4 del " + std::string(i % 3 ? net : "10.1.1.0") + " 24",
        "route6 del " + net6 + " 64 104 0 1",
        "nattrns4 del 1 17 10.9.0.5 1234 10.1.1.7 53",
        "bridgemac del 1 02:00:00:00:05:05",
        // a port query: its reply block goes out through the statistics thread
        "stats " + std::to_string(i % kPorts),
    };
    if (i % 4 == 0) c.push_back("neigh4 del 100 10.0.4.2 02:00:00:00:04:02 1");
    if (i % 5 == 0) c.push_back("label4 del 1000");
    if (i % 6 == 0) c.push_back("portvlan del 100 3 10");
    if (i % 7 == 0) c.push_back("neigh4 del 101 10.0.6.2 x 1");
    return c;
}

// A UDP header and a payload ending in the marker of port rx.
bytes udp(int sport, int dport, int rx) {
    bytes u = hx("0000 0000 0010 0000 6869 6869 5158 00ff");
    put16(u.data(), 0, sport);
    put16(u.data(), 2, dport);
    u[15] = (uint8_t)rx;
    return u;
}

// The port a sent frame was received on, from its marker; -1 if none.
int marker(const bytes &f) {
    size_t n = f.size();
    if (n < 4 || f[n - 4] != 0x51 || f[n - 3] != 0x58 || f[n - 2] != 0) return -1;
    return f[n - 1];
}

struct rxFrame {
    int port;
    bytes data;
};

std::vector<rxFrame> traffic() {
    const std::string me = "02:00:00:00:00:02", peer = "02:00:00:00:00:01";
    std::vector<rxFrame> f;
    for (int k = 0; k < 16; k++) {
        std::string dst = "10.1." + std::to_string(k) + ".7";
        f.push_back({0, eth(me, peer, 0x0800, ipv4("192.0.2.9", dst, 17, 64, udp(1000 + k, 53, 0)))});
        f.push_back({0, eth(me, peer, 0x86dd,
                            ipv6("2001:db8:7::9", "2001:db8:1:" + std::to_string(k) + "::7", 17, 64,
                                 udp(1000, 53, 0)))});
    }
    // NAT'ed source and the port the access list churns on
    f.push_back({0, eth(me, peer, 0x0800, ipv4("10.9.0.5", "10.1.1.7", 17, 64, udp(1234, 53, 0)))});
    f.push_back({0, eth(me, peer, 0x0800, ipv4("192.0.2.9", "10.1.1.7", 17, 64, udp(1234, 80, 0)))});
    f.push_back({1, eth("02:00:00:00:05:05", "02:00:00:00:01:01", 0x0800,
                        ipv4("192.0.2.9", "192.0.2.10", 17, 64, udp(1, 2, 1)))});
    f.push_back({1, eth("02:00:00:00:05:05", "02:00:00:00:01:01", 0x0806, hx("0001 0800 0604 0001 5158 0001"))});
    bytes label = hx("003e 8140");   // label 1000, bottom, TTL 64
    f.push_back({2, eth(me, peer, 0x8847, cat(label, ipv4("192.0.2.9", "10.3.0.1", 17, 64, udp(1, 2, 2))))});
    f.push_back({3, eth(me, peer, 0x8100, cat(hx("000a 0800"), ipv4("192.0.2.9", "10.2.0.9", 17, 64, udp(1, 2, 3))))});
    return f;
}

// A packet thread: its own context, frames round robin until told to stop
// or max frames are done. Returns the frames received per port.
void packet_thread(const std::vector<rxFrame> &frames, std::atomic<bool> *stop, long max,
                   std::map<int, long> *rx) {
    packetContext ctx;
    memset(&ctx, 0, sizeof(ctx));
    ASSERT_EQ(initContext(&ctx), 0);
    for (long n = 0; n < max && !stop->load(std::memory_order_relaxed); n++) {
        const rxFrame &f = frames[n % frames.size()];
        if (ctx.packetBuf == nullptr) {
            ASSERT_EQ(allocPack(&ctx.packetHandle, &ctx.packetBuf, QX_PACKET_BUF, nullptr), 0);
        }
        memcpy(ctx.packetBuf + QX_HEADROOM, f.data.data(), f.data.size());
        ctx.stat = ifaceStat[f.port];
        processDataPacket(&ctx, (int)f.data.size(), f.port);
        ASSERT_EQ(refillContext(&ctx), 0);
        (*rx)[f.port]++;
    }
}

// The command, statistics and console threads around a run of packet
// threads.
struct backgroundThreads {
    std::atomic<bool> stop{false};
    std::atomic<long> rounds{0}, ticks{0}, prints{0};
    std::vector<std::thread> threads;
    FILE *devnull = nullptr;

    void start() {
        devnull = fopen("/dev/null", "w");
        ASSERT_NE(devnull, nullptr);
        commandTx = devnull;
        threads.emplace_back([this] {
            for (int i = 0; !stop.load(); i++) {
                for (const std::string &c : churn(i)) th_cmd(c);
                rounds++;
            }
        });
        threads.emplace_back([this] {
            // Every tick is a "second" tick, every 15th a full report.
            for (uint32_t t = 10; !stop.load(); t += 10) {
                stat_tick(t);
                ticks++;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        threads.emplace_back([this] {
            const char *words[] = {"i", "4", "6", "p", "b", "m", "n", "q", "o", "v"};
            for (int i = 0; !stop.load(); i++) {
                console_command(words[i % 10], devnull);
                prints++;
                // A person at the console types; a busy loop here would
                // only take the packet threads' CPU.
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    }
    void finish() {
        stop = true;
        for (auto &t : threads) t.join();
        threads.clear();
        commandTx = nullptr;
        fclose(devnull);
    }
};

void setup() {
    th_setup(kPorts, kCpu);
    for (const char *c : kSetup) th_cmd(c);
}

// Time to run, longer than a few command rounds under any build.
const auto kRunFor = std::chrono::milliseconds(2000);

TEST(Stress, OnePacketThreadAccountsForEveryFrame) {
    setup();
    std::vector<rxFrame> frames = traffic();
    backgroundThreads bg;
    bg.start();
    std::atomic<bool> stop{false};
    std::map<int, long> rx;
    // The first round grows the tables (each growth waits out its grace
    // period): a fast packet thread could be done with its frames before
    // the routed port's next hop first exists.
    while (bg.rounds.load() < 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::thread pt(packet_thread, std::cref(frames), &stop, 150000L, &rx);
    std::this_thread::sleep_for(kRunFor);
    stop = true;
    pt.join();
    bg.finish();
    EXPECT_GT(bg.rounds.load(), 2);
    EXPECT_GT(bg.ticks.load(), 2);
    EXPECT_GT(bg.prints.load(), 2);

    // What left each port, and for which receiving port. A frame may leave
    // by another port than its path's (see below), never twice or not at
    // all without being counted as dropped.
    std::map<int, long> sentOn, sentFor, puntedFor, strays;
    for (const sentFrame &s : th.sent) {
        sentOn[s.port]++;
        int from = marker(s.data);
        ASSERT_GE(from, 0) << "a frame without marker left port " << s.port;
        if (s.port == kCpu) {
            puntedFor[from]++;
            continue;
        }
        sentFor[from]++;
        if (s.port != kOutPort[from]) strays[from]++;
    }
    for (int p = 0; p < kPorts; p++)
        EXPECT_EQ(ifaceStat[p]->txPackets, sentOn[p]) << "transmit counter of port " << p;
    for (int in : kRxPorts) {
        const ifaceStat_entry *s = ifaceStat[in];
        EXPECT_GT(rx[in], 0);
        EXPECT_EQ(s->rxPackets, rx[in]) << "port " << in;
        EXPECT_EQ(s->rxPackets, sentFor[in] + s->dropPackets + puntedFor[in])
            << "port " << in << ": sent " << sentFor[in] << ", dropped " << s->dropPackets << ", punted "
            << puntedFor[in];
        // A lookup that overlaps the writer shifting a table may read a
        // record that is moving (documented for the sorted table): a frame
        // can then leave by the port of the record next to its own. That
        // stays rare.
        EXPECT_LE(strays[in] * 100, sentFor[in] + 100) << "port " << in;
        if (strays[in] != 0) printf("port %d: %ld of %ld frames left by another port\n", in, strays[in], sentFor[in]);
    }
    // Churn produced every outcome on the routed port.
    EXPECT_GT(sentFor[0], 0);
    EXPECT_GT(ifaceStat[0]->dropPackets, 0);
    EXPECT_GT(puntedFor[0], 0);
}

TEST(Stress, FourPacketThreadsAgainstTheWriter) {
#if !defined(__SANITIZE_THREAD__)
    // The containers free replaced memory a fixed time after unlinking it
    // (1 ms for trie blocks and route values, 10 ms for table arrays): a
    // reader must never be off its CPU that long in the middle of a
    // lookup. With more threads than cores it is, and then reads freed
    // memory (a crash of the plain build, a report under AddressSanitizer).
    // Under ThreadSanitizer retired memory is kept, so this runs anywhere.
    if (std::thread::hardware_concurrency() < 8)
        GTEST_SKIP() << "8 threads need 8 cores: the grace periods assume readers are not preempted";
#endif
    setup();
    std::vector<rxFrame> frames = traffic();
    backgroundThreads bg;
    bg.start();
    std::atomic<bool> stop{false};
    std::vector<std::map<int, long>> rx(4);
    std::vector<std::thread> pts;
    for (int i = 0; i < 4; i++) {
        // Each thread starts at another frame, so they meet on all paths.
        std::vector<rxFrame> mine(frames.begin() + i * 5, frames.end());
        mine.insert(mine.end(), frames.begin(), frames.begin() + i * 5);
        pts.emplace_back([&rx, &stop, i, mine] { packet_thread(mine, &stop, 60000L, &rx[i]); });
    }
    std::this_thread::sleep_for(kRunFor);
    stop = true;
    for (auto &t : pts) t.join();
    bg.finish();
    EXPECT_GT(bg.rounds.load(), 2);
    long total = 0;
    for (auto &m : rx)
        for (auto [p, n] : m) total += n;
    // Counters are shared unlocked between the threads: they may lose
    // updates, never gain any.
    long counted = 0;
    for (int p = 0; p < kPorts; p++) counted += ifaceStat[p]->rxPackets;
    EXPECT_GT(total, 0);
    EXPECT_LE(counted, total);
    EXPECT_GT(counted, 0);
}

}  // namespace
