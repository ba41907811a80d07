// Stress: packet threads forward routed (two VRFs, both families), NAT'ed,
// access-listed, labelled and bridged traffic while the command thread
// keeps adding, replacing and deleting other records of the very tables
// that traffic reads (routes beside and below its own, neighbours and
// labels with the ids around its own, translations and rules with the keys
// around its own, other stations, other ports' records with their lists),
// the statistics thread reports and the console prints.
//
// The records the traffic uses are replaced now and then by identical
// copies but never change, so every frame has one right outcome, taken
// from a quiet run before the churn starts: every frame that leaves must
// be byte for byte that outcome (port, MAC addresses, label, translated
// addresses, ports and checksum, the VRF's next hop), a denied frame must
// never pass, and the port counters must add up exactly. Zero wrong frames
// with 1, 2 and 4 packet threads, in every build.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/bytes.h"
#include "report/console.h"
#include "report/stats.h"
#include "testhost.h"

namespace {

const int kPorts = 8, kCpu = 7;

// Ports: 0 routed in VRF 1 (input list), 1 bridged (bridge 1), 2 labelled,
// 3 the bridge's station, 4 VRF 1's next hops, 5 routed in VRF 2, 6 the
// label's and VRF 2's next hops.
const char *kSetup[] = {
    "portvrf add 0 1",
    "portbridge add 1 1",
    "portvrf add 2 1",
    "mplspack add 2 1",
    "portbridge add 3 1",
    "portvrf add 4 1",
    "portvrf add 5 2",
    "portvrf add 6 1",
    "neigh4 add 100 10.0.4.2 02:00:00:00:04:02 1 02:00:00:00:04:01 4",
    "neigh6 add 104 2001:db8:4::2 02:00:00:00:04:04 1 02:00:00:00:04:03 4",
    "neigh4 add 101 10.0.6.2 02:00:00:00:06:02 1 02:00:00:00:06:01 6",
    "neigh4 add 200 10.0.6.3 02:00:00:00:06:04 2 02:00:00:00:06:03 6",
    "route4 add 10.1.0.0 16 100 0 1",
    "route6 add 2001:db8:1:: 48 104 0 1",
    "route4 add 10.1.0.0 16 200 0 2",
    "label4 add 1000 101 0 2000",
    "bridgemac add 1 02:00:00:00:05:05 3",
    "bridgemac add 1 02:00:00:00:01:01 1",
    "natcfg4 add 1 10 permit 0 0 10.9.0.0 255.255.0.0 0.0.0.0 0.0.0.0 0 0 0 0 0 0 0 0 0 0",
    "nattrns4 add 1 17 10.9.0.5 1234 10.1.1.7 53 10.9.9.9 4321 10.1.1.7 53",
    "inacl4 add 0 20 deny 17 255 0.0.0.0 0.0.0.0 0.0.0.0 0.0.0.0 0 0 80 65535 0 0 0 0 0 0",
    "inacl4 add 0 30 permit 0 0 0.0.0.0 0.0.0.0 0.0.0.0 0.0.0.0 0 0 0 0 0 0 0 0 0 0",
};

// The records above again, unchanged: each add replaces the stored record
// by a new one, which a reader must see whole, old or new.
const char *kReplace[] = {
    "neigh4 add 100 10.0.4.2 02:00:00:00:04:02 1 02:00:00:00:04:01 4",
    "route4 add 10.1.0.0 16 100 0 1",
    "label4 add 1000 101 0 2000",
    "nattrns4 add 1 17 10.9.0.5 1234 10.1.1.7 53 10.9.9.9 4321 10.1.1.7 53",
    "inacl4 add 0 20 deny 17 255 0.0.0.0 0.0.0.0 0.0.0.0 0.0.0.0 0 0 80 65535 0 0 0 0 0 0",
    "bridgemac add 1 02:00:00:00:05:05 3",
};

std::string s(int v) { return std::to_string(v); }

// One round of churn on other records of the same tables; everything it
// adds it deletes again, in an order that leaves some of it for a while.
std::vector<std::string> churn(int i) {
    // Never 10.1.0.0/16 itself: a, b > 1.
    std::string a = s(2 + i % 200), b = s(2 + i % 250);
    std::string nb = s(i % 2 ? 99 : 102), nb2 = s(i % 2 ? 1001 : 999);
    std::string port = s(8 + i % 3), sp = s(i % 2 ? 1233 : 1235);
    std::vector<std::string> c = {
        // routes beside and under the traffic's /16, in both VRFs
        "route4 add 10.1." + a + ".0 24 102 0 1",
        "route4 add 10.1." + a + ".0 24 99 0 2",
        "route4 add 10." + b + ".0.0 16 99 0 1",
        "route6 add 2001:db8:1:" + a + ":: 64 102 0 1",
        "route6 add 2001:db8:" + s(2 + i % 100) + ":: 48 102 0 1",
        // neighbours and labels with ids next to the traffic's
        "neigh4 add " + nb + " 10.0.4.9 02:00:00:00:09:09 1 02:00:00:00:09:08 6",
        "neigh6 add 103 2001:db8:4::9 02:00:00:00:09:0a 1 02:00:00:00:09:0b 6",
        "label4 add " + nb2 + " " + nb + " 0 3000",
        // translations with keys next to the traffic's
        "nattrns4 add 1 17 10.9.0.5 " + sp + " 10.1.1.7 53 10.9.9.8 5555 10.1.1.8 54",
        "nattrns4 add 1 17 10.9.0.6 1234 10.1.1.7 53 10.9.9.7 6666 10.1.1.9 55",
        // permit rules before and after the deny, matching none of the traffic
        "inacl4 add 0 " + s(10 + i % 5) + " permit 6 255 0.0.0.0 0.0.0.0 0.0.0.0 0.0.0.0 0 0 9999 65535 0 0 0 0 0 0",
        "inacl4 add 0 " + s(21 + i % 5) + " permit 17 255 0.0.0.0 0.0.0.0 0.0.0.0 0.0.0.0 0 0 7777 65535 0 0 0 0 0 0",
        // other stations
        "bridgemac add 1 02:00:00:00:05:0" + s(i % 2 ? 4 : 6) + " 6",
        // another port's record, with lists of its own
        "portvrf add " + port + " 2",
        "inacl4 add " + port + " 5 deny 17 255 0.0.0.0 0.0.0.0 0.0.0.0 0.0.0.0 0 0 0 0 0 0 0 0 0 0",
        "outacl4 add " + port + " 5 deny 0 0 0.0.0.0 0.0.0.0 0.0.0.0 0.0.0.0 0 0 0 0 0 0 0 0 0 0",
        kReplace[i % 6],
        // a port query: its reply block goes out through the statistics thread
        "stats " + s(i % kPorts),
        "route4 del 10.1." + a + ".0 24",
        "route4 del 10." + b + ".0.0 16 99 0 1",
        "route6 del 2001:db8:1:" + a + ":: 64 102 0 1",
        "inacl4 del 0 " + s(10 + i % 5),
        "nattrns4 del 1 17 10.9.0.5 " + sp + " 10.1.1.7 53",
        "bridgemac del 1 02:00:00:00:05:0" + s(i % 2 ? 4 : 6),
    };
    if (i % 2) {
        c.push_back("route4 del 10.1." + a + ".0 24 99 0 2");
        c.push_back("inacl4 del 0 " + s(21 + i % 5));
        c.push_back("nattrns4 del 1 17 10.9.0.6 1234 10.1.1.7 53");
        c.push_back("portvrf del " + port + " 2");
        c.push_back("label4 del " + nb2);
    }
    if (i % 3 == 0) c.push_back("neigh4 del " + nb + " 10.0.4.9 x 1");
    if (i % 5 == 0) c.push_back("route6 del 2001:db8:" + s(2 + i % 100) + ":: 48 102 0 1");
    return c;
}

// A UDP header and a payload that ends in the frame's marker.
bytes udp(int sport, int dport, int marker) {
    bytes u = hx("0000 0000 0010 0000 6869 6869 5158 00ff");
    put16(u.data(), 0, sport);
    put16(u.data(), 2, dport);
    u[15] = (uint8_t)marker;
    return u;
}

// The frame a sent copy came from, from its marker; -1 if none.
int marker(const bytes &f) {
    size_t n = f.size();
    if (n < 4 || f[n - 4] != 0x51 || f[n - 3] != 0x58 || f[n - 2] != 0) return -1;
    return f[n - 1];
}

struct rxFrame {
    int port;
    bytes data;
    bool budgeted;  // its outcome is a punt, which the budget may turn into a drop
};

std::vector<rxFrame> traffic() {
    const std::string me = "02:00:00:00:00:02", peer = "02:00:00:00:00:01";
    std::vector<rxFrame> f;
    auto add = [&](int port, const std::string &dst, const std::string &src, int type, const bytes &payload,
                   bool budgeted = false) {
        f.push_back({port, eth(dst, src, type, payload), budgeted});
    };
    int m = 0;
    add(0, me, peer, 0x0800, ipv4("192.0.2.9", "10.1.1.7", 17, 64, udp(1000, 53, m++)));
    add(0, me, peer, 0x86dd, ipv6("2001:db8:7::9", "2001:db8:1:1::7", 17, 64, udp(1000, 53, m++)));
    // translated by the NAT flow
    add(0, me, peer, 0x0800, ipv4("10.9.0.5", "10.1.1.7", 17, 64, udp(1234, 53, m++)));
    // denied by the port's list
    add(0, me, peer, 0x0800, ipv4("192.0.2.9", "10.1.1.7", 17, 64, udp(1234, 80, m++)), true);
    // the same destination in VRF 2
    add(5, me, peer, 0x0800, ipv4("192.0.2.9", "10.1.1.7", 17, 64, udp(1000, 53, m++)));
    // label 1000, bottom of stack, TTL 64
    add(2, me, peer, 0x8847, cat(hx("003e 8140"), ipv4("192.0.2.9", "10.3.0.1", 17, 64, udp(1, 2, m++))));
    add(1, "02:00:00:00:05:05", "02:00:00:00:01:01", 0x0800, ipv4("192.0.2.9", "192.0.2.10", 17, 64, udp(1, 2, m++)));
    return f;
}

// A packet thread: its own context, frames round robin from an offset
// until told to stop or max frames are done; counts what it received per
// frame.
void packet_thread(const std::vector<rxFrame> &frames, int offset, std::atomic<bool> *stop, long max,
                   std::vector<long> *rx) {
    packetContext ctx;
    memset(&ctx, 0, sizeof(ctx));
    ASSERT_EQ(initContext(&ctx), 0);
    for (long n = 0; n < max && !stop->load(std::memory_order_relaxed); n++) {
        size_t i = (n + offset) % frames.size();
        const rxFrame &f = frames[i];
        if (ctx.packetBuf == nullptr) {
            ASSERT_EQ(allocPack(&ctx.packetHandle, &ctx.packetBuf, QX_PACKET_BUF, nullptr), 0);
        }
        memcpy(ctx.packetBuf + QX_HEADROOM, f.data.data(), f.data.size());
        ctx.stat = ifaceStat[f.port];
        processDataPacket(&ctx, (int)f.data.size(), f.port);
        ASSERT_EQ(refillContext(&ctx), 0);
        (*rx)[i]++;
    }
}

// The command, statistics and console threads around a run of packet
// threads.
struct backgroundThreads {
    std::atomic<bool> stop{false};
    std::atomic<long> rounds{0}, commands{0}, ticks{0}, prints{0};
    std::vector<std::thread> threads;
    FILE *devnull = nullptr;

    void start() {
        devnull = fopen("/dev/null", "w");
        ASSERT_NE(devnull, nullptr);
        commandTx = devnull;
        threads.emplace_back([this] {
            for (int i = 0; !stop.load(); i++) {
                for (const std::string &c : churn(i)) {
                    th_cmd(c);
                    commands++;
                }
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
            // The trace is armed, shown and stopped while packet threads
            // record into it.
            const char *words[] = {"i", "4", "6", "p", "b", "t8", "m", "n", "t", "q", "o", "v", "t", "t0"};
            const int nwords = sizeof words / sizeof words[0];
            for (int i = 0; !stop.load(); i++) {
                console_command(words[i % nwords], devnull);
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

// The one right outcome of each frame: what a quiet run sends for it.
std::vector<sentFrame> golden(const std::vector<rxFrame> &frames) {
    std::vector<sentFrame> want;
    for (const rxFrame &f : frames) {
        th.sent.clear();
        th_rx(f.port, f.data);
        EXPECT_EQ(th.sent.size(), 1u) << "frame " << want.size() << " has one outcome";
        want.push_back(th.sent.empty() ? sentFrame{-1, {}} : th.sent[0]);
    }
    th.sent.clear();
    return want;
}

class Stress : public ::testing::TestWithParam<int> {};

TEST_P(Stress, EveryFrameRightWhileTheSameTablesChurn) {
    const int nthreads = GetParam();
    th_setup(kPorts, kCpu);
    for (const char *c : kSetup) th_cmd(c);
    std::vector<rxFrame> frames = traffic();
    std::vector<sentFrame> want = golden(frames);
    ASSERT_FALSE(testing::Test::HasFailure());
    // The outcomes are what the records say: the translation, the list's
    // deny (a punt), VRF 2's own next hop.
    EXPECT_EQ(want[0].port, 4);
    EXPECT_EQ(want[2].data, eth("02:00:00:00:04:02", "02:00:00:00:04:01", 0x0800,
                                ipv4("10.9.9.9", "10.1.1.7", 17, 63, udp(4321, 53, 2))));
    EXPECT_EQ(want[3].port, kCpu);
    EXPECT_EQ(want[4].port, 6);
    EXPECT_EQ(want[5].port, 6);
    EXPECT_EQ(want[6].port, 3);
    // Counters from here on.
    for (int p = 0; p < kPorts; p++) memset(ifaceStat[p], 0, sizeof(ifaceStat_entry));

    // Checked as they come, so a long run needs no memory for them all.
    std::vector<long> got(frames.size()), sentOn(kPorts), sentFor(kPorts), puntedFor(kPorts);
    long wrong = 0, sent = 0;
    auto check = [&](const std::vector<sentFrame> &batch) {
        for (const sentFrame &sf : batch) {
            int m = marker(sf.data);
            ASSERT_GE(m, 0) << "a frame without marker left port " << sf.port;
            ASSERT_LT(m, (int)frames.size());
            got[m]++;
            sent++;
            sentOn[sf.port]++;
            (sf.port == kCpu ? puntedFor : sentFor)[frames[m].port]++;
            if (sf.port == want[m].port && sf.data == want[m].data) continue;
            if (wrong++ < 5)
                ADD_FAILURE() << "frame " << m << " left port " << sf.port << " as " << tohex(sf.data) << ", not port "
                              << want[m].port << " as " << tohex(want[m].data);
        }
    };

    backgroundThreads bg;
    bg.start();
    std::atomic<bool> stop{false};
    std::atomic<int> running{nthreads};
    std::vector<std::vector<long>> rx(nthreads, std::vector<long>(frames.size()));
    std::vector<std::thread> pts;
    const long perThread = 2000000 / nthreads;
    for (int t = 0; t < nthreads; t++)
        pts.emplace_back([&, t] {
            packet_thread(frames, t * 3, &stop, perThread, &rx[t]);
            running--;
        });
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(2500);
    while (running.load() > 0 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        check(th_takeSent());
    }
    stop = true;
    for (auto &t : pts) t.join();
    bg.finish();
    check(th_takeSent());
    EXPECT_GT(bg.rounds.load(), 2);
    EXPECT_GT(bg.ticks.load(), 2);
    EXPECT_GT(bg.prints.load(), 2);
    foldCounters();

    std::vector<long> injected(frames.size()), rxOn(kPorts);
    long total = 0;
    for (auto &r : rx)
        for (size_t i = 0; i < frames.size(); i++) injected[i] += r[i];
    for (size_t i = 0; i < frames.size(); i++) {
        total += injected[i];
        rxOn[frames[i].port] += injected[i];
        EXPECT_GT(injected[i], 0);
        // Each frame leaves exactly once, or (a punt over the budget) not at all.
        if (frames[i].budgeted) {
            EXPECT_LE(got[i], injected[i]) << "frame " << i;
        } else {
            EXPECT_EQ(got[i], injected[i]) << "frame " << i;
        }
    }
    EXPECT_EQ(wrong, 0) << "of " << sent << " frames sent";
    for (int p = 0; p < kPorts; p++) {
        const ifaceStat_entry *st = ifaceStat[p];
        EXPECT_EQ(st->txPackets, sentOn[p]) << "transmit counter of port " << p;
        EXPECT_EQ(st->rxPackets, rxOn[p]) << "receive counter of port " << p;
        EXPECT_EQ(st->rxPackets, sentFor[p] + st->dropPackets + puntedFor[p])
            << "port " << p << ": sent " << sentFor[p] << ", dropped " << st->dropPackets << ", punted "
            << puntedFor[p];
    }
    printf("%d packet threads: %ld frames, %ld sent, %ld wrong; %ld churn rounds, %ld commands\n", nthreads, total,
           sent, wrong, bg.rounds.load(), bg.commands.load());
}

INSTANTIATE_TEST_SUITE_P(Threads, Stress, ::testing::Values(1, 2, 4),
                         [](const ::testing::TestParamInfo<int> &i) { return std::to_string(i.param); });

}  // namespace
