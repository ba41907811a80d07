// Super-frames (TSO/GSO) from the host: the path-MTU limits judge them by
// the segments they become, ordinary frames by their own length.
#include <gtest/gtest.h>

#include "quarx.h"
#include "runtime/drops.h"
#include "testhost.h"

namespace {

// A transport header of hlen bytes (TCP with options, or UDP) and
// payload bytes of data. Checksums do not matter to the size checks.
bytes transport(uint8_t proto, int hlen, int payload) {
    bytes t((size_t)(hlen + payload), 0x5a);
    t[0] = 0x30, t[1] = 0x39, t[2] = 0x00, t[3] = 0x50;
    if (proto == 6) {
        t[12] = uint8_t((hlen / 4) << 4);
        t[13] = 0x10;
    } else {
        int len = hlen + payload;
        t[4] = uint8_t(len >> 8), t[5] = uint8_t(len);
    }
    return t;
}

struct sizeCase {
    const char *why;
    int family;
    uint8_t proto;  // 6, 17, or 1 (no segments to judge)
    int hlen;       // transport header
    int payload;    // bytes after it
    int gsoSize;    // 0: an ordinary frame
    int mtu;
    bool fits;
};

// Segments of 1448 bytes behind 20 + 32 bytes of headers are 1500 bytes long.
const sizeCase kCases[] = {
    {"TCP super-frame whose segments fit", 4, 6, 32, 3 * 1448, 1448, 1500, true},
    {"TCP super-frame one byte over", 4, 6, 32, 3 * 1448, 1448, 1499, false},
    {"TCP header length counts in the segment", 4, 6, 20, 3 * 1460, 1460, 1500, true},
    {"UDP super-frame", 4, 17, 8, 3 * 1472, 1472, 1500, true},
    {"UDP super-frame one byte over", 4, 17, 8, 3 * 1472, 1472, 1499, false},
    {"short last segment: the largest counts", 4, 6, 32, 1448 + 10, 1448, 1499, false},
    {"a super-frame smaller than one segment is its own length", 4, 6, 32, 1000, 1448, 1052, true},
    {"the same bytes as an ordinary frame", 4, 6, 32, 3 * 1448, 0, 1500, false},
    {"an ordinary frame that fits exactly", 4, 6, 32, 1448, 0, 1500, true},
    {"no segments in ICMP: whole length", 4, 1, 8, 3000, 1448, 1500, false},
    {"IPv6 TCP super-frame whose segments fit", 6, 6, 32, 3 * 1428, 1428, 1500, true},
    {"IPv6 TCP super-frame one byte over", 6, 6, 32, 3 * 1428, 1428, 1499, false},
    {"IPv6 UDP super-frame", 6, 17, 8, 2 * 1452, 1452, 1500, true},
    {"IPv6 ordinary frame", 6, 6, 32, 3 * 1428, 0, 1500, false},
};

bytes packet(const sizeCase &c) {
    bytes t = transport(c.proto, c.hlen, c.payload);
    if (c.family == 4)
        return eth("0000000000aa", "0000000000bb", 0x0800, ipv4("10.1.1.1", "192.168.1.1", c.proto, 64, t));
    return eth("0000000000aa", "0000000000bb", 0x86dd, ipv6("2001:db9::1", "2001:db8::1", c.proto, 64, t));
}

class SuperFrame : public ::testing::Test {
protected:
    void SetUp() override {
        th_setup(4, 3);
        th_routed("192.168.0.0 16");
        th_cmd("neigh6 add 101 fe80::2 00:00:00:00:00:02 5 00:00:00:00:00:01 2");
        th_cmd("route6 add 2001:db8:: 32 101 0 5");
    }
    // Where the frame went: 2 forwarded, 3 punted (-1 nothing sent).
    int verdict(const sizeCase &c) {
        th.sent.clear();
        punts = 10;
        th_rx_gso(1, packet(c), c.gsoSize);
        return th.sent.size() == 1 ? th.sent[0].port : -1;
    }
};

TEST_F(SuperFrame, EgressPathMtuJudgesTheSegments) {
    for (const sizeCase &c : kCases) {
        th_cmd(std::string(c.family == 4 ? "pmtud4out" : "pmtud6out") + " add 2 " + std::to_string(c.mtu));
        int64_t before = drops_total(1, DR_MTU_EXCEEDED).punted;
        EXPECT_EQ(verdict(c), c.fits ? 2 : 3) << c.why;
        EXPECT_EQ(drops_total(1, DR_MTU_EXCEEDED).punted - before, c.fits ? 0 : 1) << c.why;
        th_cmd(std::string(c.family == 4 ? "pmtud4out" : "pmtud6out") + " del 2 0");
    }
}

TEST_F(SuperFrame, IngressPathMtuJudgesTheSegments) {
    for (const sizeCase &c : kCases) {
        th_cmd(std::string(c.family == 4 ? "pmtud4in" : "pmtud6in") + " add 1 " + std::to_string(c.mtu));
        EXPECT_EQ(verdict(c), c.fits ? 2 : 3) << c.why;
        th_cmd(std::string(c.family == 4 ? "pmtud4in" : "pmtud6in") + " del 1 0");
    }
}

// The segment size is the host's per frame: the next ordinary frame is
// judged whole again.
TEST_F(SuperFrame, OrdinaryFrameAfterASuperFrameIsJudgedWhole) {
    th_cmd("pmtud4out add 2 1500");
    EXPECT_EQ(verdict(kCases[0]), 2);
    sizeCase plain = kCases[0];
    plain.gsoSize = 0;
    EXPECT_EQ(verdict(plain), 3);
}

}  // namespace
