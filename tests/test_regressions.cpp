// Faults the fuzz targets found (fuzz/), each reduced to the commands and
// frame that showed it. A case that once hung runs in a child process with
// an alarm, so that a return of the fault fails the test instead of
// stalling the suite.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>

#include "containers/table.h"
#include "testhost.h"

namespace {

// Runs body in a forked child that must exit 0 within the time given.
#define EXPECT_FINISHES(seconds, body)                   \
    EXPECT_EXIT(                                         \
        {                                                \
            alarm(seconds);                              \
            body;                                        \
            exit(::testing::Test::HasFailure() ? 1 : 0); \
        },                                               \
        ::testing::ExitedWithCode(0), "")

const std::string kMe = "02:00:00:00:00:02", kPeer = "02:00:00:00:00:01";

// An NSH connect port wraps every frame it receives; when the path it
// wraps into ends here with Ethernet inside, the inner frame is received
// again on that same port, which wraps it again. The layer loop spun on
// this forever (fuzz_frames: VLAN 72 of the fixture, subinterface 172 in
// NSH connect mode on path 200/9, which nshloc ends in VRF 2). The frame
// is now dropped after a bounded number of passes.
TEST(Regressions, NshConnectLoopingIntoItselfIsDropped) {
    th_setup(4, 3);
    th_cmd("nshconn add 1 200 9");
    th_cmd("nshloc add 200 9 2");
    bytes f = eth(kMe, kPeer, 0x0800, ipv4("192.0.2.1", "192.0.2.2", 17, 64, hx("0001 0002 0008 0000")));
    EXPECT_FINISHES(10, {
        th_rx(1, f);
        EXPECT_EQ(ifaceStat[1]->dropPackets, 1);
        EXPECT_TRUE(th.sent.empty());
    });
}

// Deleting a rule from a port's list that was never created (the port has
// a record, its QoS list has no index yet) read through the missing index
// (fuzz_commands).
TEST(Regressions, DeletingFromAListNeverCreatedDoesNothing) {
    th_setup(4, 3);
    th_cmd("portvrf add 3 1");
    th_cmd("inqos6 del 3 7 10");
    th_cmd("inacl4 del 2 10");
    th_cmd("inqos6 add 3 7 10 permit 17 255 :: :: :: :: 0 0 5000 65535 0 0 0 0 0 0");
    port2vrf_entry *r = table_get1<port2vrf_entry>(&port2vrf_table, 3);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(table_count(&r->inqos6), 1);
}

}  // namespace
