// Port queries: reply blocks, their relay to the controller, state and MTU.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "report/portquery.h"
#include "testhost.h"

namespace {

// One relay step of the statistics thread, written to a file in place of
// the controller's stream.
std::string relay() {
    FILE *f = tmpfile();
    FILE *old = commandTx;
    commandTx = f;
    portstats_relay();
    commandTx = old;
    std::string out;
    rewind(f);
    char b[4096];
    size_t n;
    while ((n = fread(b, 1, sizeof(b), f)) > 0) out.append(b, n);
    fclose(f);
    return out;
}

std::string calls_text() {
    std::string s;
    for (auto &c : th.calls) s += c.fn + "(" + std::to_string(c.port) + "," + std::to_string(c.value) + ") ";
    return s;
}

}  // namespace

TEST(PortQuery, ReportsAreFramedAsOneBlock) {
    th_setup(4, 3);
    th.statsText = "rx 5 tx 6";
    th.xcvrsText = "sfp ok";
    th_cmd("stats 1");
    EXPECT_EQ(calls_text(), "getStats(1,0) ");
    EXPECT_EQ(relay(), "stats_beg 1\r\nstats_txt 1 rx 5 tx 6\r\nstats_end 1\r\n");
    EXPECT_EQ(portStatsLen, 0);
    EXPECT_EQ(relay(), "") << "a sent block is not kept";
    th_cmd("xcvrs 3");
    EXPECT_EQ(relay(), "xcvrs_beg 3\r\nxcvrs_txt 3 sfp ok\r\nxcvrs_end 3\r\n");
}

TEST(PortQuery, HostWithNothingToSayYieldsBeginAndEnd) {
    th_setup(4, 3);
    th_cmd("stats 0");
    EXPECT_EQ(relay(), "stats_beg 0\r\nstats_end 0\r\n");
}

TEST(PortQuery, SecondQueryReplacesAPendingBlock) {
    th_setup(4, 3);
    th.statsText = "s";
    th.xcvrsText = "x";
    th_cmd("stats 0");
    th_cmd("stats 2");
    EXPECT_EQ(relay(), "stats_beg 2\r\nstats_txt 2 s\r\nstats_end 2\r\n");
    th_cmd("stats 1");
    th_cmd("xcvrs 0");
    EXPECT_EQ(relay(), "xcvrs_beg 0\r\nxcvrs_txt 0 x\r\nxcvrs_end 0\r\n");
    EXPECT_EQ(relay(), "");
}

TEST(PortQuery, OutOfRangePortsCallNothing) {
    th_setup(4, 3);
    th.statsText = "s";
    for (const char *c : {"xcvrs 4", "xcvrs -1", "stats 4", "stats -1", "state 4 1", "state -1 1", "mtu -1 1500",
                          "mtu 4 1500", "stats 99999999999"}) {
        th_cmd(c);
        EXPECT_EQ(calls_text(), "") << c;
        EXPECT_EQ(portStatsLen, 0) << c;
    }
    EXPECT_EQ(relay(), "");
}

TEST(PortQuery, StateAndMtuPassTheirValues) {
    th_setup(4, 3);
    th_cmd("state 1 3");
    th_cmd("mtu 0");  // missing value reads as 0
    th_cmd("mtu_2_9000");
    th_cmd("state del 5");  // token 1 is the port here, not an operation
    EXPECT_EQ(calls_text(), "setState(1,3) setMtu(0,0) setMtu(2,9000) setState(0,5) ");
    EXPECT_EQ(portStatsLen, 0) << "no reply block";
    EXPECT_EQ(relay(), "");
}

// A host that fills the buffer up to its promise still gets a whole block
// with its end line.
TEST(PortQuery, FullHostTextStillEndsTheBlock) {
    th_setup(4, 3);
    th.statsText = std::string(20000, 'a');
    th_cmd("stats 2");
    std::string out = relay();
    EXPECT_LT(out.size(), (size_t)QX_STATS_BUF);
    EXPECT_EQ(out.substr(0, 13), "stats_beg 2\r\n");
    ASSERT_GE(out.size(), 13u);
    EXPECT_EQ(out.substr(out.size() - 13), "stats_end 2\r\n");
}
