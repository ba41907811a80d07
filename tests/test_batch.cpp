// processDataPackets against processDataPacket: a batch of mixed frames
// must leave exactly as the same frames sent one by one, with the same
// counters, on a routed, a bridged and the CPU port.
#include <arpa/inet.h>
#include <cstring>

#include <gtest/gtest.h>

#include "containers/tree.h"
#include "quarx.h"
#include "testhost.h"

namespace {

const char *kRouterMac = "0000000000aa";
const char *kPeerMac = "0000000000bb";

bytes udp(int sport, int dport) {
    return {uint8_t(sport >> 8), uint8_t(sport), uint8_t(dport >> 8), uint8_t(dport), 0, 12, 0, 0, 1, 2, 3, 4};
}

bytes v4(const char *dst, uint8_t ttl = 64) {
    return eth(kRouterMac, kPeerMac, 0x0800, ipv4("10.1.1.1", dst, 17, ttl, udp(1000, 2000)));
}
bytes v6(const char *dst, uint8_t hlim = 64) {
    return eth(kRouterMac, kPeerMac, 0x86dd, ipv6("2001:db8:1::1", dst, 17, hlim, udp(1000, 2000)));
}

// Frames of every kind, more than one group of lookups fetched ahead.
std::vector<bytes> mixed_frames() {
    std::vector<bytes> f;
    for (int round = 0; round < 3; round++) {
        f.push_back(v4("192.168.1.1"));     // routed
        f.push_back(v4("192.168.2.7"));     // routed, a longer prefix
        f.push_back(v4("172.16.0.1"));      // labelled route
        f.push_back(v4("198.51.100.1"));    // drop route
        f.push_back(v4("203.0.113.9"));     // no route: punted under budget
        f.push_back(v4("192.168.1.1", 2));  // TTL expired: punted
        f.push_back(v4("10.0.0.1"));        // local address: punted
        f.push_back(v6("2001:db8:2::5"));   // routed
        f.push_back(v6("2001:db8:3::5"));   // no route
        bytes shortIp = v4("192.168.1.1");
        shortIp.resize(30);  // header cut short
        f.push_back(shortIp);
        bytes badIhl = v4("192.168.1.1");
        badIhl[14] = 0x43;  // malformed header
        f.push_back(badIhl);
        f.push_back(hx("0000000000aa0000000000bb08"));                 // shorter than an Ethernet header
        f.push_back(eth(kRouterMac, kPeerMac, 0x0806, bytes(28, 1)));  // ARP: to the controller
        f.push_back(
            eth(kRouterMac, kPeerMac, 0x8100, cat(hx("00640800"), ipv4("10.1.1.1", "192.168.1.1", 17, 64, udp(1, 2)))));
        f.push_back(eth("0000000000cc", kPeerMac, 0x0800, ipv4("10.1.1.1", "192.168.1.1", 17, 64, udp(1, 2))));
    }
    return f;
}

struct snapshot {
    std::vector<sentFrame> sent;
    std::vector<ifaceStat_entry> ports;
    std::vector<int64_t> records;  // route, VRF and neighbour counters
    int puntsLeft;
};

// Packets (which 0) or bytes (1) of the route a destination matches; -1
// when none does.
int64_t route_cnt(tree_head *t, const char *fam, const char *addr, int which) {
    void *r;
    if (fam[0] == '4') {
        in_addr a;
        inet_pton(AF_INET, addr, &a);
        r = tree_match4(t, ntohl(a.s_addr));
        if (r == nullptr) return -1;
        auto *e = static_cast<route4_entry *>(r);
        return which == 0 ? e->packets : e->bytes;
    }
    in6_addr a;
    inet_pton(AF_INET6, addr, &a);
    uint32_t w[4];
    for (int i = 0; i < 4; i++) w[i] = ntohl(reinterpret_cast<uint32_t *>(a.s6_addr)[i]);
    r = tree_match6(t, w);
    if (r == nullptr) return -1;
    auto *e = static_cast<route6_entry *>(r);
    return which == 0 ? e->packets : e->bytes;
}

vrf2rib_entry *vrf(table_head *tab, int v) {
    int32_t k = v;
    return static_cast<vrf2rib_entry *>(hasht_find(tab, &k));
}

// Ports 0 and 1 route in VRF 5, port 2 bridges in bridge 1, port 3 is
// the CPU port.
void program() {
    th_setup(4, 3);
    th_cmd("portvrf add 0 5");
    th_cmd("portvrf add 1 5");
    th_cmd("portbridge add 2 1");
    th_cmd("bridgemac add 1 00:00:00:00:00:aa 1");
    th_cmd("neigh4 add 100 10.0.0.2 00:00:00:00:00:02 5 00:00:00:00:00:01 1");
    th_cmd("neigh6 add 101 2001:db8::2 00:00:00:00:00:02 5 00:00:00:00:00:01 1");
    th_cmd("myaddr4 add 10.0.0.1 32 0 5");
    th_cmd("route4 add 192.168.0.0 16 100 0 5");
    th_cmd("route4 add 192.168.2.0 24 100 0 5");
    th_cmd("labroute4 add 172.16.0.0 12 100 0 5 3000");
    th_cmd("droproute4 add 198.51.100.0 24 5");
    th_cmd("route6 add 2001:db8:2:: 48 101 0 5");
}

snapshot take() {
    foldCounters();
    snapshot s;
    s.sent = th_takeSent();
    for (int p = 0; p < dataPorts; p++) s.ports.push_back(*ifaceStat[p]);
    tree_head *t4 = &vrf(&vrf2rib4_table, 5)->routes, *t6 = &vrf(&vrf2rib6_table, 5)->routes;
    for (const char *a : {"192.168.1.1", "192.168.2.7", "172.16.0.1", "198.51.100.1", "10.0.0.1"})
        for (int w = 0; w < 2; w++) s.records.push_back(route_cnt(t4, "4", a, w));
    for (int w = 0; w < 2; w++) s.records.push_back(route_cnt(t6, "6", "2001:db8:2::5", w));
    s.records.push_back(vrf(&vrf2rib4_table, 5)->packets);
    s.records.push_back(vrf(&vrf2rib4_table, 5)->bytes);
    s.records.push_back(vrf(&vrf2rib6_table, 5)->packets);
    for (int id : {100, 101}) {
        int32_t k = id;
        s.records.push_back(static_cast<neigh_entry *>(hasht_find(&neigh_table, &k))->packets);
    }
    s.puntsLeft = punts;
    return s;
}

// The frames received on port, one context each, one by one or in one
// batch (several calls of at most chunk frames).
snapshot run(int port, const std::vector<bytes> &frames, bool batch, int chunk) {
    program();
    int n = (int)frames.size();
    std::vector<packetContext> ctx(n);
    std::vector<packetContext *> ptr(n);
    std::vector<int> len(n);
    for (int i = 0; i < n; i++) {
        memset(&ctx[i], 0, sizeof ctx[i]);
        if (initContext(&ctx[i]) != 0) abort();
        memcpy(ctx[i].packetBuf + QX_HEADROOM, frames[i].data(), frames[i].size());
        ctx[i].stat = ifaceStat[port];
        ptr[i] = &ctx[i];
        len[i] = (int)frames[i].size();
    }
    if (batch) {
        for (int at = 0; at < n; at += chunk) processDataPackets(&ptr[at], &len[at], port, std::min(chunk, n - at));
    } else {
        for (int i = 0; i < n; i++) processDataPacket(ptr[i], len[i], port);
    }
    for (auto &c : ctx) refillContext(&c);
    return take();
}

void expect_same(const snapshot &one, const snapshot &many) {
    ASSERT_EQ(many.sent.size(), one.sent.size());
    for (size_t i = 0; i < one.sent.size(); i++) {
        EXPECT_EQ(many.sent[i].port, one.sent[i].port) << "frame " << i;
        EXPECT_EQ(tohex(many.sent[i].data), tohex(one.sent[i].data)) << "frame " << i;
    }
    for (size_t p = 0; p < one.ports.size(); p++)
        EXPECT_EQ(memcmp(&many.ports[p], &one.ports[p], sizeof(ifaceStat_entry)), 0) << "counters of port " << p;
    EXPECT_EQ(many.records, one.records);
    EXPECT_EQ(many.puntsLeft, one.puntsLeft);
}

TEST(Batch, MixedFramesLeaveAsTheyDoOneByOne) {
    std::vector<bytes> frames = mixed_frames();
    struct {
        int port;
        int chunk;
    } cases[] = {{0, 1000}, {0, 7}, {2, 1000}, {3, 1000}};
    for (auto c : cases) {
        SCOPED_TRACE("port " + std::to_string(c.port) + ", batches of " + std::to_string(c.chunk));
        std::vector<bytes> f = frames;
        // From the controller: a port header in front of each frame.
        if (c.port == 3)
            for (auto &x : f) x = cat(hx("00000001"), x);
        snapshot one = run(c.port, f, false, 0), many = run(c.port, f, true, c.chunk);
        expect_same(one, many);
        if (c.port == 0) {
            // Not vacuous: per round five frames routed or labelled (one
            // to another MAC address), three punts under budget, drops.
            EXPECT_EQ(one.ports[1].txPackets, 15);
            EXPECT_EQ(one.records[0], 6);
            EXPECT_GT(one.ports[0].dropPackets, 0);
            EXPECT_EQ(one.puntsLeft, 1);
        }
    }
}

TEST(Batch, LengthsTheBufferCannotHoldAreDroppedInTheBatchToo) {
    std::vector<bytes> frames = {v4("192.168.1.1"), v4("192.168.1.1"), v4("192.168.1.1")};
    program();
    std::vector<packetContext> ctx(3);
    packetContext *ptr[3];
    for (int i = 0; i < 3; i++) {
        memset(&ctx[i], 0, sizeof ctx[i]);
        ASSERT_EQ(initContext(&ctx[i]), 0);
        memcpy(ctx[i].packetBuf + QX_HEADROOM, frames[i].data(), frames[i].size());
        ctx[i].stat = ifaceStat[0];
        ptr[i] = &ctx[i];
    }
    int len[3] = {-5, (int)frames[1].size(), QX_MAX_FRAME + 1};
    processDataPackets(ptr, len, 0, 3);
    processDataPackets(ptr, len, 0, 0);
    foldCounters();
    std::vector<sentFrame> sent = th_takeSent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].port, 1);
    EXPECT_EQ(ifaceStat[0]->rxPackets, 3);
    EXPECT_EQ(ifaceStat[0]->dropPackets, 2);
}

}  // namespace
