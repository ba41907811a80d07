// Packet trace through the console: what a routed, a dropped, a punted and
// a VXLAN-encapsulated frame show, that the trace keeps exactly the frames
// it was armed for, and packet threads recording while the console arms
// and prints.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "pipeline/ports.h"
#include "runtime/trace.h"
#include "testhost.h"

namespace {

const char *kUs = "0000000000aa";
const char *kPeer = "0000000000bb";

bytes v4(const std::string &dst, uint8_t ttl = 64) { return ipv4("192.0.2.9", dst, 17, ttl, bytes(12, 0)); }
bytes in4(const bytes &ip) { return eth(kUs, kPeer, 0x0800, ip); }

// The frames the trace shows, without the line of each thread.
std::string frames_shown() {
    std::string all = th_console("t"), out;
    size_t at = 0;
    while (at < all.size()) {
        size_t nl = all.find('\n', at);
        std::string line = all.substr(at, nl - at + 1);
        if (line.rfind("thread ", 0) != 0) out += line;
        at = nl + 1;
    }
    return out;
}

class Trace : public ::testing::Test {
protected:
    void SetUp() override {
        th_setup(4, 3);
        th_routed("198.51.100.0 24");
    }
    void TearDown() override { th_console("t0"); }
};

struct traceCase {
    const char *name;
    std::vector<std::string> setup;
    int port;
    bytes frame;
    std::string steps;
    size_t sent;  // frames out of port 2
};

// The direct ports whose summary word carries every one of the trace's
// bits (and none carries only some).
int trace_bits() {
    int n = 0;
    for (int p = 0; p < kPortDirect; p++) {
        uint64_t b = ld_acq(portSlots[p].feat) & kFtTraceAll;
        EXPECT_TRUE(b == 0 || b == kFtTraceAll) << p;
        n += b == kFtTraceAll;
    }
    return n;
}

}  // namespace

TEST_F(Trace, FramesShowTheStepsTheyPassed) {
    const char *routed = "  port 1 port1 mode vrf 5 ethertype 0x0800\n";
    const std::vector<traceCase> cases = {
        {"routed",
         {},
         1,
         in4(v4("198.51.100.1")),
         std::string(routed) + "  route 198.51.100.0/24 vrf 5 cmd 1 nexthop 100\n"
                               "  neighbour 100 cmd 1 port 2 aclport 2\n"
                               "  egress port 2 port2\n",
         1},
        {"null route",
         {"droproute4 add 203.0.113.0 24 5"},
         1,
         in4(v4("203.0.113.1")),
         std::string(routed) + "  route 203.0.113.0/24 vrf 5 cmd 11 nexthop 0\n  dropped null-route\n",
         0},
        {"ttl",
         {},
         1,
         in4(v4("198.51.100.1", 1)),
         std::string(routed) + "  punted ttl-expired\n  punt to controller, port 1\n",
         0},
        {"acl",
         {"inacl4 add 1 10 deny 0 0"},
         1,
         in4(v4("198.51.100.1")),
         std::string(routed) + "  acl-in punt acl-deny\n  punted acl-deny\n  punt to controller, port 1\n",
         0},
        {"label swap",
         {"mplspack add 1 1", "label4 add 100 100 0 200"},
         1,
         eth(kUs, kPeer, 0x8847, cat(hx("00064140"), v4("198.51.100.1"))),
         "  port 1 port1 mode vrf 5 ethertype 0x8847\n"
         "  neighbour 100 cmd 1 port 2 aclport 2\n"
         "  egress port 2 port2\n",
         1},
        {"runt", {}, 1, hx("0000000000aa0000000000bb08"), "  dropped short-frame\n", 0},
        {"from the controller", {}, 3, cat(hx("00000002"), in4(v4("198.51.100.1"))), "  egress port 2 port2\n", 1},
        {"no record",
         {},
         0,
         in4(v4("198.51.100.1")),
         "  port 0 port0 no record ethertype 0x0800\n  dropped port-mode\n",
         0},
        {"vlan",
         {"portvlan add 7 1 9", "portvrf add 7 5"},
         1,
         eth(kUs, kPeer, 0x8100, cat(hx("0009 0800"), v4("198.51.100.1"))),
         "  port 1 port1 mode vrf 5 ethertype 0x8100\n"
         "  vlan 9 subif 7\n"
         "  port 7 - mode vrf 5 ethertype 0x0800\n"
         ""
         "  route 198.51.100.0/24 vrf 5 cmd 1 nexthop 100\n"
         "  neighbour 100 cmd 1 port 2 aclport 2\n"
         "  egress port 2 port2\n",
         1},
        // The frame comes back inside itself: one frame, the peer's layer in it.
        {"hairpin",
         {"portvrf add 10 5", "hairpin add 10 11", "loconnifc add 11 2",
          "neigh4 add 101 10.0.0.3 00:00:00:00:00:03 5 00:00:00:00:00:01 10", "route4 add 203.0.113.0 24 101 0 5"},
         1,
         in4(v4("203.0.113.1")),
         std::string(routed) + "  route 203.0.113.0/24 vrf 5 cmd 1 nexthop 101\n"
                               "  neighbour 101 cmd 1 port 10 aclport 10\n"
                               "  port 11 - mode loconnifc 0 ethertype 0x0800\n"
                               "  egress port 2 port2\n",
         1},
        {"vxlan",
         {"portbridge add 0 7", "bridgemac add 7 02:00:00:00:00:0b 0",
          "bridgevxlan4 add 7 02:00:00:00:00:0a 192.0.2.1 192.0.2.2 100 77 5 200 4789 4790"},
         0,
         eth("02000000000a", "02000000000b", 0x0800, v4("198.51.100.1")),
         "  port 0 port0 mode bridge 7 ethertype 0x0800\n"
         "  bridge 7\n"
         "  encap vxlan 77\n"
         "  neighbour 100 cmd 1 port 2 aclport 2\n"
         "  egress port 2 port2\n",
         1},
    };
    for (const traceCase &c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        for (const std::string &s : c.setup) ASSERT_EQ(th_cmd(s), 0) << s;
        EXPECT_EQ(th_console("t1").rfind("tracing the next 1 frames on each of ", 0), 0u);
        th_rx(c.port, c.frame);
        char head[64];
        snprintf(head, sizeof head, "frame 1: port %i port%i, %zu bytes\n", c.port, c.port, c.frame.size());
        EXPECT_EQ(frames_shown(), head + c.steps);
        EXPECT_EQ(th_sent(2).size(), c.sent);
    }
}

// Exactly the frames it was armed for, per thread; a new arming starts
// over; t0 stops and shows nothing; nothing is recorded unarmed.
TEST_F(Trace, KeepsTheFramesItWasArmedFor) {
    th_rx(1, in4(v4("198.51.100.1")));
    EXPECT_EQ(th_console("t"), "");
    th_console("t2");
    th_rx(1, in4(v4("198.51.100.1")));
    std::string one = th_console("t");
    EXPECT_NE(one.find(": 1 of 2 frames\n"), std::string::npos) << one;
    for (int i = 0; i < 3; i++) th_rx(1, in4(v4("203.0.113.1", 64)));
    std::string two = th_console("t");
    EXPECT_NE(two.find(": 2 of 2 frames\n"), std::string::npos) << two;
    EXPECT_NE(two.find("frame 2: "), std::string::npos) << two;
    EXPECT_EQ(two.find("frame 3: "), std::string::npos) << two;
    // The second frame is the first of the three without a route.
    EXPECT_NE(two.find("punted no-route"), std::string::npos) << two;
    // A full trace is off again, and no port sends its frames to the
    // trace's slow way any more.
    EXPECT_EQ(ld_rlx(traceArmed), 0);
    EXPECT_EQ(trace_bits(), 0);

    th_console("t1");
    EXPECT_EQ(trace_bits(), kPortDirect);
    EXPECT_NE(th_console("t").find(": 0 of 1 frames\n"), std::string::npos);
    EXPECT_EQ(th_console("t0"), "trace stopped\n");
    EXPECT_EQ(trace_bits(), 0);
    th_rx(1, in4(v4("198.51.100.1")));
    EXPECT_EQ(th_console("t"), "");
}

// Commands that recompute the ports' summaries while a trace is armed
// (the receiving port, the port the neighbour leaves by) keep the trace's
// bits: the frame after them is still recorded whole.
TEST_F(Trace, CommandsWhileArmedKeepFramesWhole) {
    th_console("t1");
    ASSERT_EQ(th_cmd("portvrf add 1 5"), 0);
    ASSERT_EQ(th_cmd("portvrf add 2 5"), 0);
    ASSERT_EQ(th_cmd("inacl4 add 2 10 permit 0 0"), 0);
    bytes frame = in4(v4("198.51.100.1"));
    th_rx(1, frame);
    EXPECT_EQ(frames_shown(), "frame 1: port 1 port1, " + std::to_string(frame.size()) +
                                  " bytes\n"
                                  "  port 1 port1 mode vrf 5 ethertype 0x0800\n"
                                  "  route 198.51.100.0/24 vrf 5 cmd 1 nexthop 100\n"
                                  "  neighbour 100 cmd 1 port 2 aclport 2\n"
                                  "  egress port 2 port2\n");
}

TEST_F(Trace, RefusesWordsItDoesNotKnow) {
    for (const char *w : {"tx", "t-1", "t5x"})
        EXPECT_EQ(th_console(w), std::string("trace: want t, t<frames> or t0, not '") + w + "'\n") << w;
    // Capped, and the cap says how many frames were armed.
    EXPECT_EQ(th_console("t999999").rfind("tracing the next 1000 frames on each of ", 0), 0u);
}

// A frame longer than the steps kept says how many it left out.
TEST_F(Trace, CountsStepsPastTheEndOfAFrame) {
    // Twenty-five stacked tags, each mapping to the next subinterface.
    bytes tags;
    int port = 1;
    for (int i = 0; i < 25; i++) {
        int sub = 10 + i;
        th_cmd("portvlan add " + std::to_string(sub) + " " + std::to_string(port) + " " + std::to_string(i + 1));
        char tag[16];
        snprintf(tag, sizeof tag, "%04x 8100", i + 1);
        tags = cat(tags, hx(tag));
        port = sub;
    }
    th_cmd("portvrf add " + std::to_string(port) + " 5");
    bytes frame = eth(kUs, kPeer, 0x8100, cat(tags, v4("198.51.100.1")));
    // The last tag's inner type is IPv4.
    frame[14 + 4 * 25 - 2] = 0x08;
    frame[14 + 4 * 25 - 1] = 0x00;
    th_console("t1");
    th_rx(1, frame);
    std::string s = frames_shown();
    // 26 layers and 25 tags, then route, neighbour and egress: 54 steps.
    EXPECT_NE(s.find("  (30 more steps)\n"), std::string::npos) << s;
    EXPECT_EQ(th_sent(2).size(), 1u);
}

// Packet threads record while the console arms, prints and stops: every
// frame it shows is complete, and a thread's ring holds exactly what it
// was armed for.
TEST_F(Trace, PacketThreadsRecordWhileTheConsoleReads) {
    const int kThreads = 2;
    std::atomic<bool> stop{false};
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    bytes frame = in4(v4("198.51.100.1"));
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([&] {
            packetContext ctx;
            memset(&ctx, 0, sizeof ctx);
            ASSERT_EQ(initContext(&ctx), 0);
            ready++;
            while (!stop.load(std::memory_order_relaxed)) {
                if (ctx.packetBuf == nullptr) {
                    ASSERT_EQ(allocPack(&ctx.packetHandle, &ctx.packetBuf, QX_PACKET_BUF, nullptr), 0);
                }
                memcpy(ctx.packetBuf + QX_HEADROOM, frame.data(), frame.size());
                ctx.stat = ifaceStat[1];
                processDataPacket(&ctx, (int)frame.size(), 1);
                ASSERT_EQ(refillContext(&ctx), 0);
            }
        });
    }
    while (ready.load() < kThreads) std::this_thread::yield();
    const std::string routed =
        "  port 1 port1 mode vrf 5 ethertype 0x0800\n"
        ""
        "  route 198.51.100.0/24 vrf 5 cmd 1 nexthop 100\n"
        "  neighbour 100 cmd 1 port 2 aclport 2\n"
        "  egress port 2 port2\n";
    for (int round = 0; round < 20; round++) {
        th_console("t50");
        for (int look = 0; look < 3; look++) {
            std::string s = th_console("t");
            // Every frame shown is whole: its steps are all there.
            size_t at = 0, frames = 0;
            while ((at = s.find("frame ", at)) != std::string::npos) {
                size_t body = s.find('\n', at) + 1;
                EXPECT_EQ(s.compare(body, routed.size(), routed), 0) << s.substr(at, 400);
                at = body;
                frames++;
            }
            EXPECT_LE(frames, 50u * (kThreads + 1));
        }
    }
    // The threads that run keep going until their rings are full, and the
    // trace ends once shown with every ring that recorded full; this
    // thread receives nothing and its ring stays empty.
    th_console("t50");
    std::string s;
    while (ld_rlx(traceArmed) != 0) {
        s = th_console("t");
        std::this_thread::yield();
    }
    auto count = [&s](const char *what) {
        size_t n = 0;
        for (size_t at = 0; (at = s.find(what, at)) != std::string::npos; at++) n++;
        return n;
    };
    EXPECT_GE(count(": 50 of 50 frames\n"), 1u) << s;
    EXPECT_EQ(count(": 50 of 50 frames\n") + count(": 0 of 50 frames\n"), count("thread ")) << s;
    stop = true;
    for (auto &t : threads) t.join();
}
