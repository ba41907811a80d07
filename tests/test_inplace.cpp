// Configured records rewritten while frames flow. One row per command
// family that changes a record a packet thread is reading: the command
// thread switches the record between two configurations back and forth
// while two packet threads forward the same frame, and every frame must
// come out exactly as one of the two configurations sends it, byte for
// byte (nothing at all is an outcome too, where a configuration drops).
// Under ThreadSanitizer (scripts/test) any plain read of a field the
// command changes in place is reported as a race and fails the run.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "runtime/quiesce.h"
#include "testhost.h"

namespace {

const int kPorts = 6;
const int kCpu = 5;

struct inplaceRow {
    const char *name;
    std::vector<std::string> setup;  // after the routed ports and neighbour
    std::vector<std::string> a, b;   // the two configurations
    int port;                        // the frame is received here
    bool labelled;                   // an MPLS frame (label 6000), not IPv4
};

std::string slots(const std::string &head, const std::string &tail) {
    std::string all;
    for (int s = 0; s < 16; s++) all += head + std::to_string(s) + tail + (s < 15 ? "\n" : "");
    return all;
}

std::vector<std::string> lines(const std::string &text) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at <= text.size()) {
        size_t nl = text.find('\n', at);
        if (nl == std::string::npos) nl = text.size();
        if (nl > at) out.push_back(text.substr(at, nl - at));
        at = nl + 1;
    }
    return out;
}

// Ports 1 and 2 route in VRF 5 toward neighbour 100 behind port 2; port 4
// is a plain data port, 10 a logical one.
const std::vector<inplaceRow> kRows = {
    // a port option, changed in place: the TTL the frame leaves with
    {"option", {}, {"ttlset4out add 2 0"}, {"ttlset4out add 2 9"}, 1, false},
    // a mode and its argument, published whole
    {"mode", {}, {"loconnifc add 1 4"}, {"loconnnei add 1 100"}, 1, false},
    // the mirror's target with its interval and truncation
    {"monitor", {}, {"monitor add 1 4 0 0 1 1000"}, {"monitor del 1 4 0 0 1 1000"}, 1, false},
    // every member slot of a bundle, one slot in place per command
    {"bundle",
     {"loconnifc add 1 10"},
     lines(slots("portbundle add 10 ", " 2")),
     lines(slots("portbundle add 10 ", " 4")),
     1,
     false},
    // a hairpin turned into a bundle and back: its kind with its members
    // (the hairpin's peer drops the frame, having no record; the bundle's
    // member sends it as it came)
    {"hairpin", {"loconnifc add 1 10"}, {"hairpin add 10 4"}, lines(slots("portbundle add 10 ", " 2")), 1, false},
    // the port's policer (its fresh allowance is nothing: every frame drops)
    {"policer", {}, {"ratein add 1 1000 100"}, {"ratein del 1 1000 100"}, 1, false},
    // the security group the frame leaves tagged with
    {"sgt", {"sgttag add 2"}, {"sgtset add 1 77"}, {"sgtset del 1 77"}, 1, false},
    // a next-hop group replaced whole: the flow's member with the group's
    // bucket table (a half-built table would name member 0, the
    // controller, or no member at all)
    {"group",
     {"portvrf add 4 5", "neigh4 add 101 10.0.4.2 00:00:00:00:00:04 5 00:00:00:00:00:01 4",
      "route4 add 10.9.9.0 24 1073741824 0 5"},
     {"nhgroup add 1073741824 100"},
     {"nhgroup add 1073741824 101:3 100:1"},
     1,
     false},
    // a swapping label that becomes a replicating one and back
    {"label",
     {"mplspack add 1 1"},
     {"label4 add 6000 100 x 77"},
     {"duplabel4 add 5 x 6000 x x 100 300", "duplabloc4 add 5 x 6000"},
     1,
     true},
};

bytes frame_of(const inplaceRow &r) {
    bytes ip = ipv4("192.0.2.1", "10.9.9.9", 17, 64, hx("1f90 1f90 000c 0000 6672 616d"));
    if (!r.labelled) return eth("00:00:00:00:00:01", "00:00:00:00:00:09", 0x0800, ip);
    return eth("00:00:00:00:00:01", "00:00:00:00:00:09", 0x8847, cat(hx("01770140"), ip));
}

// What one frame sends, as ports and bytes in the order sent.
typedef std::vector<std::pair<int, bytes>> outcome;

outcome outcome_of(const std::vector<sentFrame> &sent) {
    outcome o;
    for (const sentFrame &s : sent) o.push_back({s.port, s.data});
    return o;
}

std::string text_of(const outcome &o) {
    if (o.empty()) return "nothing";
    std::string t;
    for (auto &[port, data] : o) t += "port " + std::to_string(port) + ": " + tohex(data) + "; ";
    return t;
}

void apply(const std::vector<std::string> &cmds) {
    for (const std::string &c : cmds) ASSERT_EQ(th_cmd(c), 0) << c;
}

outcome quiet_outcome(const inplaceRow &r, const bytes &f) {
    th_takeSent();
    th_ctx()->stat = ifaceStat[r.port];
    th_rx(r.port, f);
    return outcome_of(th_takeSent());
}

// A packet thread: its own context; frame n goes out with tag base + n.
void packet_thread(const bytes &f, int port, long base, long frames) {
    packetContext ctx;
    memset(&ctx, 0, sizeof ctx);
    ASSERT_EQ(initContext(&ctx), 0);
    for (long n = 0; n < frames; n++) {
        th_sendTag = base + n;
        ASSERT_TRUE(th_rx_on(&ctx, port, f));
    }
}

class InPlace : public ::testing::TestWithParam<inplaceRow> {};

TEST_P(InPlace, EveryFrameIsOneOfTheTwoConfigurations) {
    const inplaceRow &r = GetParam();
    th_setup(kPorts, kCpu);
    th_routed("10.9.9.0 24");
    apply(r.setup);
    bytes f = frame_of(r);
    apply(r.a);
    outcome wantA = quiet_outcome(r, f);
    apply(r.b);
    outcome wantB = quiet_outcome(r, f);
    ASSERT_FALSE(testing::Test::HasFailure());
    // A row whose two configurations send the same thing would check nothing.
    ASSERT_NE(text_of(wantA), text_of(wantB));

    // The writer goes back and forth until both packet threads are done,
    // and at least a few times before they start.
    const long kFrames = 4000;
    std::atomic<int> running{2};
    std::atomic<long> flips{0};
    std::thread writer([&] {
        for (long i = 0; running.load() > 0 || i < 4; i++) {
            apply(i % 2 == 0 ? r.a : r.b);
            flips++;
        }
    });
    while (flips.load() < 4) std::this_thread::yield();
    std::vector<std::thread> pts;
    for (long t = 1; t <= 2; t++)
        pts.emplace_back([&, t] {
            packet_thread(f, r.port, t << 32, kFrames);
            running--;
        });
    for (auto &t : pts) t.join();
    writer.join();

    std::map<long, std::vector<sentFrame>> byFrame;
    for (sentFrame &s : th_takeSent()) byFrame[s.tag].push_back(std::move(s));
    long seenA = 0, seenB = 0, wrong = 0;
    for (long t = 1; t <= 2; t++)
        for (long n = 0; n < kFrames; n++) {
            auto it = byFrame.find((t << 32) + n);
            outcome o = it == byFrame.end() ? outcome{} : outcome_of(it->second);
            if (o == wantA) {
                seenA++;
            } else if (o == wantB) {
                seenB++;
            } else if (wrong++ < 3) {
                ADD_FAILURE() << "thread " << t << " frame " << n << " sent " << text_of(o) << "\n not "
                              << text_of(wantA) << "\n nor " << text_of(wantB);
            }
        }
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(seenA + seenB, 2 * kFrames);
    printf("%s: %ld flips, %ld frames as the first configuration, %ld as the second\n", r.name, flips.load(), seenA,
           seenB);
}

INSTANTIATE_TEST_SUITE_P(Commands, InPlace, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<inplaceRow> &i) { return std::string(i.param.name); });

}  // namespace
