#include <gtest/gtest.h>

#include "testhost.h"

// A frame from the CPU port leaves the port its header names, without the
// header, and is counted on both ports.
TEST(Smoke, CpuPortFrameLeavesNamedPort) {
    th_setup(4, 3);
    bytes f = cat(hx("00000001"), eth("020000000001", "020000000002", 0x9000, hx("aabb")));
    th_rx(3, f);
    ASSERT_EQ(th.sent.size(), 1u);
    EXPECT_EQ(th.sent[0].port, 1);
    EXPECT_EQ(th.sent[0].data, bytes(f.begin() + 4, f.end()));
    EXPECT_EQ(ifaceStat[3]->rxBytes, (int64_t)f.size());
    EXPECT_EQ(ifaceStat[1]->txPackets, 1);
}
