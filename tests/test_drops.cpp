// Drop reasons: each frame below is built to be refused for one reason;
// the reason's count on the receiving port must move by exactly one (as a
// drop or as a budgeted punt), every other reason must stay, and the
// port's drop counter must agree with it.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "report/console.h"
#include "runtime/drops.h"
#include "testhost.h"

namespace {

const char *kUs = "0000000000aa";
const char *kPeer = "0000000000bb";

bytes v4(const std::string &dst, uint8_t ttl = 64) { return ipv4("192.0.2.9", dst, 17, ttl, bytes(12, 0)); }
bytes in4(const bytes &ip) { return eth(kUs, kPeer, 0x0800, ip); }

struct dropCase {
    const char *name;
    std::vector<std::string> setup;
    bytes frame;
    dropReason reason;
    bool punted;
};

std::vector<int64_t> snapshot(int port) {
    std::vector<int64_t> v;
    for (int r = 0; r < kDropReasons; r++) {
        dropSum s = drops_total(port, static_cast<dropReason>(r));
        v.push_back(s.dropped);
        v.push_back(s.punted);
    }
    return v;
}

class Drops : public ::testing::Test {
protected:
    void SetUp() override {
        th_setup(4, 3);
        th_routed("198.51.100.0 24");
    }
};

}  // namespace

TEST_F(Drops, EachFrameCountsItsReason) {
    bytes badVersion = v4("198.51.100.1");
    badVersion[0] = 0x65;
    bytes cut = in4(v4("198.51.100.1"));
    cut.resize(14 + 12);
    const bytes label77 = hx("0004d1ff");  // label 77, bottom, TTL 255
    const std::vector<dropCase> cases = {
        {"runt", {}, hx("0000000000aa0000000000bb08"), DR_SHORT_FRAME, false},
        {"header cut", {}, cut, DR_BAD_HEADER, false},
        {"not IPv4", {}, in4(badVersion), DR_BAD_HEADER, false},
        {"no route", {}, in4(v4("203.0.113.1")), DR_NO_ROUTE, true},
        {"ttl", {}, in4(v4("198.51.100.1", 1)), DR_TTL_EXPIRED, true},
        {"null route", {"droproute4 add 203.0.113.0 24 5"}, in4(v4("203.0.113.1")), DR_NULL_ROUTE, false},
        {"no neighbour", {"route4 add 203.0.113.0 24 999 0 5"}, in4(v4("203.0.113.1")), DR_NO_NEIGHBOUR, false},
        {"acl", {"inacl4 add 1 10 deny 0 0"}, in4(v4("198.51.100.1")), DR_ACL_DENY, true},
        {"port policer", {"ratein add 1 0 100"}, in4(v4("198.51.100.1")), DR_POLICER, false},
        {"egress policer", {"rateout add 2 0 100"}, in4(v4("198.51.100.1")), DR_EGRESS_POLICER, false},
        {"vlan", {}, eth(kUs, kPeer, 0x8100, hx("0009 0800")), DR_UNKNOWN_VLAN, false},
        {"label",
         {"mplspack add 1 1"},
         eth(kUs, kPeer, 0x8847, cat(label77, v4("198.51.100.1"))),
         DR_UNKNOWN_LABEL,
         false},
        {"ethertype", {}, eth(kUs, kPeer, 0x88b5, bytes(46, 0)), DR_UNKNOWN_ETHERTYPE, true},
    };
    for (const dropCase &c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        for (const std::string &s : c.setup) ASSERT_EQ(th_cmd(s), 0) << s;
        std::vector<int64_t> before = snapshot(1);
        int64_t drops = ifaceStat[1]->dropPackets;
        th_rx(1, c.frame);
        foldCounters();
        std::vector<int64_t> after = snapshot(1);
        std::vector<int64_t> want = before;
        want[2 * c.reason + (c.punted ? 1 : 0)] += 1;
        EXPECT_EQ(after, want) << kDropName[c.reason];
        // Egress drops keep the port's ingress drop counter as it was.
        bool ingressDrop = !c.punted && c.reason != DR_EGRESS_POLICER;
        EXPECT_EQ(ifaceStat[1]->dropPackets - drops, ingressDrop ? 1 : 0);
        EXPECT_EQ(th_sent(2).size(), 0u);
    }
}

// Past the punt budget a budgeted punt is a drop, still under its reason.
TEST_F(Drops, PuntsPastTheBudgetCountAsDroppedUnderTheirReason) {
    dropSum was = drops_total(1, DR_TTL_EXPIRED);
    for (int i = 0; i < 12; i++) th_rx(1, in4(v4("198.51.100.1", 1)));
    foldCounters();
    dropSum now = drops_total(1, DR_TTL_EXPIRED);
    EXPECT_EQ(now.punted - was.punted, 11);
    EXPECT_EQ(now.dropped - was.dropped, 1);
}

// A host that counts into records of its own (one per packet thread, as
// quarx-host does) still gets each reason on the port the frame came in on,
// not under the row of no port.
TEST_F(Drops, HostOwnRecordsCountOnTheReceivingPort) {
    ifaceStat_entry own1{}, own2{};
    std::vector<int64_t> before1 = snapshot(1), before2 = snapshot(2), beforeNone = snapshot(-1);
    th_rx(1, in4(v4("198.51.100.1", 1)), &own1);
    th_rx(2, eth(kUs, kPeer, 0x88b5, bytes(46, 0)), &own2);
    th_rx(1, in4(v4("203.0.113.1")), &own1);
    foldCounters();
    std::vector<int64_t> want1 = before1, want2 = before2;
    want1[2 * DR_TTL_EXPIRED + 1] += 1;
    want1[2 * DR_NO_ROUTE + 1] += 1;
    want2[2 * DR_UNKNOWN_ETHERTYPE + 1] += 1;
    EXPECT_EQ(snapshot(1), want1);
    EXPECT_EQ(snapshot(2), want2);
    EXPECT_EQ(snapshot(-1), beforeNone);
    EXPECT_EQ(own1.rxPackets, 2);
    EXPECT_EQ(own2.rxPackets, 1);
}

// The console lists only reasons that counted, with their counts.
TEST_F(Drops, ConsoleShowsNonZeroReasons) {
    th_rx(1, eth(kUs, kPeer, 0x8100, hx("0009 0800")));
    std::string s = th_console("d");
    dropSum v = drops_total(1, DR_UNKNOWN_VLAN);
    char row[128];
    snprintf(row, sizeof row, "%32s %20s %10li %10li\n", "port1", "unknown-vlan", (long)v.dropped, (long)v.punted);
    EXPECT_EQ(s.rfind("                           iface               reason    dropped     punted\n", 0), 0u) << s;
    EXPECT_NE(s.find(row), std::string::npos) << s;
    // Nothing in this program is ever refused for want of a service.
    EXPECT_EQ(s.find("no-service"), std::string::npos) << s;
}
