// Frames injected by the controller: packout and neighout.
#include <gtest/gtest.h>

#include "quarx.h"
#include "testhost.h"

namespace {

const std::string kFrame =
    "000000000002"
    "000000000001"
    "0800"
    "45000014aabbccdd";

TEST(Packout, SendsCountIdenticalCopies) {
    th_setup(4, 3);
    th.sendTakes = true;  // a kept buffer must not change the next copy
    th_cmd("packout add 3 22 2 0 -1 0 " + kFrame);
    auto out = th_sent(2);
    ASSERT_EQ(out.size(), 3u);
    for (auto &f : out) EXPECT_EQ(f, hx(kFrame));
    EXPECT_EQ(ifaceStat[2]->txPackets, 3);
    EXPECT_EQ(ifaceStat[2]->txBytes, 3 * 22);
    EXPECT_EQ(th_ctx()->stat, ifaceStat[3]);
}

TEST(Packout, FrameLengthAgainstTheDecodedText) {
    struct {
        const char *why;
        std::string text;
        int len;
        bytes want;
    } cases[] = {
        {"longer than the text: zeros follow", kFrame, 26, cat(hx(kFrame), hx("00000000"))},
        {"shorter than the text: the rest is not sent", kFrame, 16, hx("000000000002000000000001 0800 4500")},
        {"odd digit count: the last digit is a byte", kFrame + "7", 23, cat(hx(kFrame), hx("07"))},
        {"non-hex pair reads 0",
         "000000000002000000000001"
         "0800"
         "zz11",
         16, hx("000000000002000000000001 0800 0011")},
        {"just the MAC addresses", "000000000002000000000001", 12, hx("000000000002000000000001")},
    };
    for (auto &c : cases) {
        th_setup(4, 3);
        th_cmd("packout add 1 " + std::to_string(c.len) + " 1 0 -1 0 " + c.text);
        auto out = th_sent(1);
        ASSERT_EQ(out.size(), 1u) << c.why;
        EXPECT_EQ(out[0], c.want) << c.why;
    }
}

TEST(Packout, LargestFrameAndLengthsOutsideTheRangeAreIgnored) {
    th_setup(4, 3);
    th_cmd("packout add 1 69132 1 0 -1 0 " + kFrame);
    auto out = th_sent(1);
    ASSERT_EQ(out.size(), 1u);
    ASSERT_EQ(out[0].size(), 69132u);
    EXPECT_EQ(bytes(out[0].begin(), out[0].begin() + 22), hx(kFrame));
    EXPECT_EQ(out[0].back(), 0);

    th.sent.clear();
    for (const char *len : {"11", "69133", "-5", "0"})
        th_cmd(std::string("packout add 1 ") + len + " 1 0 -1 0 " + kFrame);
    th_cmd("packout add 0 22 1 0 -1 0 " + kFrame);
    th_cmd("packout add -2 22 1 0 -1 0 " + kFrame);
    th_cmd("packout add 1 22 99 0 -1 0 " + kFrame);  // no such port
    EXPECT_TRUE(th.sent.empty());
}

TEST(Packout, StopsWithoutSpareBuffers) {
    th_setup(4, 3);
    th.sendTakes = true;
    th.allocFailAfter = 0;  // a taken buffer cannot be replaced
    th_cmd("packout add 5 22 1 0 -1 0 " + kFrame);
    EXPECT_EQ(th_sent(1).size(), 1u);
}

TEST(Packout, SgtAndHashComeFromTheCommand) {
    th_setup(4, 3);
    th_cmd("sgttag add 1");
    th_cmd("packout add 1 22 1 0 7 12345 " + kFrame);
    th_cmd("packout add 1 22 1 0 -1 12345 " + kFrame);
    auto out = th_sent(1);
    ASSERT_EQ(out.size(), 2u);
    // The SGT header goes between the MAC pair and the original ethertype 0800, with tag 7 as its
    // last two bytes.
    EXPECT_EQ(out[0], eth("000000000002", "000000000001", 0x8909, hx("01010001 0007 0800 45000014aabbccdd")));
    EXPECT_EQ(out[1], hx(kFrame));
    EXPECT_EQ(th_ctx()->hash, 12345u);
    // The second command carried -1, so tag 7 from the first does not linger.
    EXPECT_EQ(th_ctx()->sgt, -1);
}

// The controller steers a frame onto a bundle member with the flow hash:
// 0x1234 folds to slot 4.
TEST(Packout, FlowHashChoosesTheBundleMember) {
    th_setup(4, 3);
    for (int s = 0; s < 16; s++) th_cmd("portbundle add 50 " + std::to_string(s) + (s == 4 ? " 2" : " 1"));
    // 4660 is 0x1234, whose hex digits XOR to 4, the only slot on port 2. Hash 0 below takes slot
    // 0, on port 1.
    th_cmd("packout add 1 22 50 0 -1 4660 " + kFrame);
    th_cmd("packout add 1 22 50 0 -1 0 " + kFrame);
    ASSERT_EQ(th.sent.size(), 2u);
    EXPECT_EQ(th.sent[0].port, 2);
    EXPECT_EQ(th.sent[1].port, 1);
    EXPECT_EQ(th.sent[0].data, hx(kFrame));
}

TEST(Neighout, RewritesThroughTheNeighbour) {
    th_setup(4, 3);
    th_cmd("neigh4 add 100 10.1.1.1 00:00:00:00:00:22 5 00:00:00:00:00:11 2");
    th_cmd("neighout add 2 22 100 0 -1 0 " + kFrame);
    th_cmd("neighout add 2 22 101 0 -1 0 " + kFrame);  // unknown neighbour
    th_cmd("neighout add 1 5 100 0 -1 0 " + kFrame);   // length too short
    auto out = th_sent(2);
    ASSERT_EQ(out.size(), 2u);
    bytes want = eth("000000000022", "000000000011", 0x0800, hx("45000014aabbccdd"));
    EXPECT_EQ(out[0], want);
    EXPECT_EQ(out[1], want);
    EXPECT_EQ(th.sent.size(), 2u);
    int32_t k = 100;
    EXPECT_EQ(static_cast<neigh_entry *>(hasht_find(&neigh_table, &k))->bytes, 2 * 10);
}

}  // namespace
