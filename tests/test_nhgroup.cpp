// Next-hop groups through the whole pipeline: flows spread by weight, a
// flow stays with its member, a member that leaves takes only its own
// flows, both families; the controller member, missing groups, and the
// strict source check through a group.
#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "routing/nhgroup.h"
#include "runtime/drops.h"
#include "testhost.h"

namespace {

const char *kUs = "0000000000aa";
const char *kPeer = "0000000000bb";
const int kFlows = 1000;
const char *kGroup = "1073741824";

bytes udp(int sport, int dport) {
    return {uint8_t(sport >> 8), uint8_t(sport), uint8_t(dport >> 8), uint8_t(dport), 0, 12, 0, 0, 1, 2, 3, 4};
}

// Flow f of the family, received on port 0.
bytes flow(int fam, int f) {
    if (fam == 4) return eth(kUs, kPeer, 0x0800, ipv4("192.0.2.9", "203.0.113.7", 17, 64, udp(10000 + f, 53)));
    return eth(kUs, kPeer, 0x86dd, ipv6("2001:db8:1::9", "2001:db8:99::7", 17, 64, udp(10000 + f, 53)));
}

// Ports 0 (in) to 3 routed in VRF 5; neighbour 100 + p behind port p for
// p = 1, 2, 3 in both families' tables; the test prefix of each family
// through the group. The CPU port is 4.
class Groups : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override {
        th_setup(5, 4);
        for (int p = 0; p < 4; p++) th_cmd("portvrf add " + std::to_string(p) + " 5");
        for (int p = 1; p <= 3; p++) {
            std::string id = std::to_string(100 + p), mac = "00:00:00:00:00:0" + std::to_string(p);
            if (fam() == 4)
                th_cmd("neigh4 add " + id + " 10.0." + std::to_string(p) + ".2 " + mac + " 5 00:00:00:00:01:00 " +
                       std::to_string(p));
            else
                th_cmd("neigh6 add " + id + " 2001:db8:" + std::to_string(p) + "::2 " + mac + " 5 00:00:00:00:01:00 " +
                       std::to_string(p));
        }
        if (fam() == 4) th_cmd(std::string("route4 add 203.0.113.0 24 ") + kGroup + " 0 5");
        else th_cmd(std::string("route6 add 2001:db8:99:: 48 ") + kGroup + " 0 5");
    }
    int fam() const { return GetParam(); }

    // The port each flow left by (-1: none, or more than one frame).
    std::vector<int> ports_of_flows() {
        std::vector<int> out;
        for (int f = 0; f < kFlows; f++) {
            th_takeSent();
            th_rx(0, flow(fam(), f));
            std::vector<sentFrame> s = th_takeSent();
            out.push_back(s.size() == 1 ? s[0].port : -1);
        }
        return out;
    }
};

std::map<int, int> tally(const std::vector<int> &ports) {
    std::map<int, int> n;
    for (int p : ports) n[p]++;
    return n;
}

}  // namespace

TEST_P(Groups, FlowsFollowTheWeights) {
    struct weighting {
        const char *members;
        std::map<int, double> share;  // port -> expected part of the flows
    };
    const std::vector<weighting> rows = {
        {"101 102", {{1, 0.5}, {2, 0.5}}},
        {"101:1 102:3", {{1, 0.25}, {2, 0.75}}},
        {"101:1 102:2 103:1", {{1, 0.25}, {2, 0.5}, {3, 0.25}}},
        // A neighbour named twice adds its weights up: 1+2 against 3.
        {"101 102:3 101:2", {{1, 0.5}, {2, 0.5}}},
    };
    for (const auto &w : rows) {
        SCOPED_TRACE(w.members);
        th_cmd(std::string("nhgroup del ") + kGroup);  // a fresh layout for each row
        th_cmd(std::string("nhgroup add ") + kGroup + " " + w.members);
        std::vector<int> first = ports_of_flows();
        std::map<int, int> n = tally(first);
        int seen = 0;
        for (auto [port, share] : w.share) {
            EXPECT_NEAR(n[port] / double(kFlows), share, 0.05) << "port " << port;
            seen += n[port];
        }
        EXPECT_EQ(seen, kFlows) << "every flow leaves by one member's port";
        // The same flow takes the same member every time.
        EXPECT_EQ(ports_of_flows(), first);
    }
}

TEST_P(Groups, AMemberThatLeavesTakesOnlyItsFlows) {
    th_cmd(std::string("nhgroup add ") + kGroup + " 101 102:2 103");
    std::vector<int> before = ports_of_flows();
    th_cmd(std::string("nhgroup add ") + kGroup + " 101 103");
    std::vector<int> after = ports_of_flows();
    int moved = 0;
    for (int f = 0; f < kFlows; f++) {
        if (before[f] == 2) {
            EXPECT_TRUE(after[f] == 1 || after[f] == 3) << "flow " << f;
            moved++;
        } else {
            EXPECT_EQ(after[f], before[f]) << "flow " << f << " moved though its member stayed";
        }
    }
    std::map<int, int> n = tally(after);
    EXPECT_GT(moved, 0);
    EXPECT_NEAR(n[1] / double(kFlows), 0.5, 0.05);
    EXPECT_NEAR(n[3] / double(kFlows), 0.5, 0.05);
    // It comes back: its flows return to it, the others stay where they are.
    th_cmd(std::string("nhgroup add ") + kGroup + " 101 102:2 103");
    std::vector<int> again = ports_of_flows();
    for (int f = 0; f < kFlows; f++)
        if (after[f] != again[f]) {
            EXPECT_EQ(again[f], 2) << "flow " << f;
        }
    EXPECT_NEAR(tally(again)[2] / double(kFlows), 0.5, 0.05);
}

TEST_P(Groups, ControllerMemberMissingGroupAndTheNeighbourRangeBelow) {
    // Member 0: its flows reach the CPU port; the others still leave by
    // their neighbour.
    th_cmd(std::string("nhgroup add ") + kGroup + " 101 0");
    std::map<int, int> n = tally(ports_of_flows());
    EXPECT_NEAR(n[4] / double(kFlows), 0.5, 0.05);
    EXPECT_EQ(n[1] + n[4], kFlows);

    // Without members, or without the group: dropped as no-group.
    for (const std::string &line : {std::string("nhgroup add ") + kGroup, std::string("nhgroup del ") + kGroup}) {
        SCOPED_TRACE(line);
        th_cmd(line);
        dropSum was = drops_total(0, DR_NO_GROUP);
        th_takeSent();
        th_rx(0, flow(fam(), 1));
        EXPECT_TRUE(th_takeSent().empty());
        EXPECT_EQ(drops_total(0, DR_NO_GROUP).dropped, was.dropped + 1);
    }
    // A next hop just below the group range is a neighbour as before.
    th_cmd("neigh4 add 1073741823 10.0.9.2 00:00:00:00:00:09 5 00:00:00:00:01:00 3");
    if (fam() == 4) th_cmd("route4 add 203.0.113.0 24 1073741823 0 5");
    else th_cmd("route6 add 2001:db8:99:: 48 1073741823 0 5");
    th_rx(0, flow(fam(), 1));
    std::vector<sentFrame> s = th_takeSent();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].port, 3);
}

TEST_P(Groups, StrictSourceCheckAcceptsAnyMembersPort) {
    // Sources of 203.0.113.0/24 (2001:db8:99::/48) are behind the group's
    // members on ports 1 and 2; a frame from there sent back to port 3.
    th_cmd(std::string("nhgroup add ") + kGroup + " 101 102");
    th_cmd(fam() == 4 ? "verify4 add 1 2" : "verify6 add 1 2");
    th_cmd(fam() == 4 ? "verify4 add 3 2" : "verify6 add 3 2");
    bytes back = fam() == 4 ? eth(kUs, kPeer, 0x0800, ipv4("203.0.113.7", "10.0.3.2", 17, 64, udp(53, 9)))
                            : eth(kUs, kPeer, 0x86dd, ipv6("2001:db8:99::7", "2001:db8:3::2", 17, 64, udp(53, 9)));
    th_takeSent();
    th_rx(1, back);
    std::vector<sentFrame> s = th_takeSent();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].port, 3);
    dropSum was = drops_total(3, DR_RPF_FAIL);
    th_rx(3, back);  // port 3 holds no member
    EXPECT_EQ(drops_total(3, DR_RPF_FAIL).punted + drops_total(3, DR_RPF_FAIL).dropped, was.punted + was.dropped + 1);
}

INSTANTIATE_TEST_SUITE_P(Families, Groups, ::testing::Values(4, 6),
                         [](const ::testing::TestParamInfo<int> &i) { return "ipv" + std::to_string(i.param); });

// The bucket table itself: every member holds its share rounded down or
// up, and a member that leaves hands its buckets over while every other
// bucket keeps its member, for awkward weights too.
TEST(GroupBuckets, SharesAndResilience) {
    auto make = [](std::vector<std::pair<int, int>> members, const nhgroup_entry *old) {
        nhgroup_entry g{};
        g.members = (int)members.size();
        for (size_t i = 0; i < members.size(); i++) {
            g.nexthop[i] = members[i].first;
            g.weight[i] = members[i].second;
        }
        nhgroup_fill(old, &g);
        return g;
    };
    auto check_shares = [](const nhgroup_entry &g) {
        int64_t total = 0;
        for (int i = 0; i < g.members; i++) total += g.weight[i];
        for (int i = 0; i < g.members; i++) {
            int n = 0;
            for (int b = 0; b < kGroupBuckets; b++) n += g.bucket[b] == g.nexthop[i];
            double share = double(kGroupBuckets) * g.weight[i] / double(total);
            EXPECT_GE(n, (int)share) << "member " << g.nexthop[i];
            EXPECT_LE(n, (int)share + 1) << "member " << g.nexthop[i];
        }
    };
    const std::vector<std::vector<std::pair<int, int>>> groups = {
        {{1, 1}, {2, 1}, {3, 1}},
        {{1, 7}, {2, 1}, {3, 255}, {4, 3}, {5, 1}},
        {{1, 65535}, {2, 1}},
        {{1, 1}, {2, 1}, {3, 1}, {4, 1}, {5, 1}, {6, 1}, {7, 1}},
    };
    for (const auto &members : groups) {
        nhgroup_entry full = make(members, nullptr);
        check_shares(full);
        for (size_t gone = 0; gone < members.size(); gone++) {
            auto rest = members;
            rest.erase(rest.begin() + (long)gone);
            nhgroup_entry less = make(rest, &full);
            check_shares(less);
            for (int b = 0; b < kGroupBuckets; b++)
                if (full.bucket[b] != members[gone].first) {
                    EXPECT_EQ(less.bucket[b], full.bucket[b]) << "bucket " << b;
                }
            // Added back, the group holds its shares again.
            check_shares(make(members, &less));
        }
    }
    // A member added to a group whose members already hold every bucket
    // still gets its share.
    nhgroup_entry two = make({{1, 1}, {2, 1}}, nullptr);
    check_shares(make({{1, 1}, {2, 1}, {3, 1}}, &two));
}
