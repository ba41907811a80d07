// The packet path skips a step that no command configured, by the port's
// summary of configured steps. Whatever a command configures while frames
// flow must apply to every frame received after the command returned:
// here a packet thread forwards while the command thread configures one
// step per case, and not one frame received after the return may miss it.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/bytes.h"
#include "testhost.h"

namespace {

using sends = std::vector<sentFrame>;

// Routed port 0 -> neighbour 100 on port 1; neighbour 200 on port 2.
const char *kBase[] = {
    "portvrf add 0 1",
    "portvrf add 1 1",
    "portvrf add 2 1",
    "neigh4 add 100 10.0.1.2 02:00:00:00:01:02 1 02:00:00:00:01:01 1",
    "neigh4 add 200 10.0.2.2 02:00:00:00:02:02 1 02:00:00:00:02:01 2",
    "route4 add 10.1.0.0 16 100 0 1",
};

const std::string kAny = " 0 0 0.0.0.0 0.0.0.0 0.0.0.0 0.0.0.0 0 0 0 0 0 0 0 0 0 0";

bool leaves(const sends &s, int port) {
    for (const sentFrame &f : s)
        if (f.port == port) return true;
    return false;
}

const sentFrame *on(const sends &s, int port) {
    for (const sentFrame &f : s)
        if (f.port == port) return &f;
    return nullptr;
}

struct stepCase {
    const char *what;
    std::vector<std::string> before;  // besides the base, before traffic starts
    std::string command;              // issued while traffic runs
    std::function<bool(const sends &)> applied;
};

const stepCase kCases[] = {
    {"ingress list", {}, "inacl4 add 0 10 deny" + kAny, [](const sends &s) { return !leaves(s, 1); }},
    {"egress list", {}, "outacl4 add 1 10 deny" + kAny, [](const sends &s) { return !leaves(s, 1); }},
    {"ingress TTL set",
     {},
     "ttlset4in add 0 5",
     [](const sends &s) {
         auto f = on(s, 1);
         return f && f->data[22] == 5;
     }},
    {"egress TTL set",
     {},
     "ttlset4out add 1 7",
     [](const sends &s) {
         auto f = on(s, 1);
         return f && f->data[22] == 7;
     }},
    {"policy routing",
     {},
     "pbr4hop add 1 0 200 10 permit" + kAny,
     [](const sends &s) { return leaves(s, 2) && !leaves(s, 1); }},
    {"SGT header on egress",
     {},
     "sgttag add 1",
     [](const sends &s) {
         auto f = on(s, 1);
         return f && get16(f->data.data(), 12) == 0x8909;
     }},
    {"VLAN subinterface",
     {"portvrf add 100 1", "neigh4 add 100 10.0.1.2 02:00:00:00:01:02 1 02:00:00:00:01:01 100"},
     "portvlan add 100 1 7",
     [](const sends &s) {
         auto f = on(s, 1);
         return f && get16(f->data.data(), 12) == 0x8100 && get16(f->data.data(), 14) == 7;
     }},
    {"mirror", {}, "monitor add 0 2 0 0 1 1500", [](const sends &s) { return leaves(s, 2) && leaves(s, 1); }},
    {"translation of the VRF",
     {"nattrns4 add 1 17 192.0.2.9 4096 10.1.0.7 53 10.9.9.9 4321 10.1.0.7 53"},
     "natcfg4 add 1 10 permit" + kAny,
     [](const sends &s) {
         auto f = on(s, 1);
         return f && get32(f->data.data(), 26) == 0x0a090909;
     }},
    // The port's record itself: gone, the frame has no routing port;
    // back, it is routed again.
    {"port record deleted", {}, "portvrf del 0 1", [](const sends &s) { return !leaves(s, 1); }},
    {"port record created", {"portvrf del 0 1"}, "portvrf add 0 1", [](const sends &s) { return leaves(s, 1); }},
};

// The frame of every case: UDP from 192.0.2.9 to 10.1.0.7.
bytes frame() {
    bytes udp = hx("1000 0035 000c 0000 6869 6869");
    return eth("02:00:00:00:00:02", "02:00:00:00:00:01", 0x0800, ipv4("192.0.2.9", "10.1.0.7", 17, 64, udp));
}

TEST(Summary, StepConfiguredWhileTrafficRunsAppliesToEveryLaterFrame) {
    for (const stepCase &c : kCases) {
        SCOPED_TRACE(c.what);
        th_setup(4, 3);
        for (const char *l : kBase) th_cmd(l);
        for (const std::string &l : c.before) th_cmd(l);
        const bytes f = frame();
        std::atomic<bool> returned{false};
        std::atomic<long> before{0};
        long after = 0, missed = 0;
        std::thread packets([&] {
            packetContext ctx;
            memset(&ctx, 0, sizeof ctx);
            ASSERT_EQ(initContext(&ctx), 0);
            // Frames until well after the command returned; the flag is
            // read before the frame is received.
            for (long n = 0; after < 2000; n++) {
                bool late = returned.load(std::memory_order_acquire);
                if (ctx.packetBuf == nullptr) {
                    ASSERT_EQ(allocPack(&ctx.packetHandle, &ctx.packetBuf, QX_PACKET_BUF, nullptr), 0);
                }
                size_t from = th.sent.size();
                memcpy(ctx.packetBuf + QX_HEADROOM, f.data(), f.size());
                ctx.stat = ifaceStat[0];
                processDataPacket(&ctx, (int)f.size(), 0);
                ASSERT_EQ(refillContext(&ctx), 0);
                if (!late) {
                    before.store(n + 1, std::memory_order_relaxed);
                    continue;
                }
                sends s(th.sent.begin() + (long)from, th.sent.end());
                if (!c.applied(s)) missed++;
                after++;
                if (th.sent.size() > 100000) th.sent.clear();
            }
        });
        while (before.load(std::memory_order_relaxed) < 200) std::this_thread::yield();
        th_cmd(c.command);
        returned.store(true, std::memory_order_release);
        packets.join();
        EXPECT_EQ(missed, 0);
        EXPECT_EQ(after, 2000);
    }
}

}  // namespace
