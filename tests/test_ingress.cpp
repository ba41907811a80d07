// Ingress: CPU-port frames, the port steps (policer, SGT, mirror, modes),
// the bounds rule, the ethertype dispatch with its counters, VLAN demux,
// punting with and without budget, and counted drops.
#include <gtest/gtest.h>

#include <cstring>

#include "policy/steps.h"
#include "quarx.h"
#include "testhost.h"

namespace {

const char *D = "020000000001";
const char *S = "020000000002";

bytes frame(uint16_t type, const bytes &payload) { return eth(D, S, type, payload); }

// What the controller receives for a frame punted from port: the 4-byte
// port header, the received MAC pair, then the frame from the layer where
// the pipeline stopped (ethertype field on).
bytes punted(int port, const bytes &fromLayer) {
    bytes h = hx("00000000");
    h[0] = (uint8_t)(port >> 24);
    h[1] = (uint8_t)(port >> 16);
    h[2] = (uint8_t)(port >> 8);
    h[3] = (uint8_t)port;
    return cat(cat(h, hx(std::string(D) + S)), fromLayer);
}

bytes tail(const bytes &f, size_t from) { return bytes(f.begin() + from, f.end()); }

void refill_policers() {
    for (int i = 0; i < policer_table.count; i++)
        doStatRound_policer(static_cast<char *>(policer_table.data) + (long)i * policer_table.recSize, 0);
}

neigh_entry *add_neigh(int id, int port, const char *dmac, const char *smac) {
    neigh_entry n;
    memset(&n, 0, sizeof n);
    n.id = id;
    n.cmd = 1;
    n.port = port;
    n.aclport = port;
    bytes d = hx(dmac), s = hx(smac);
    memcpy(n.dmac, d.data(), 6);
    memcpy(n.smac, s.data(), 6);
    return static_cast<neigh_entry *>(table_add(&neigh_table, &n));
}

class Ingress : public ::testing::Test {
  protected:
    void SetUp() override { th_setup(4, 3); }
    ifaceStat_entry &st(int p) { return *ifaceStat[p]; }
};

}  // namespace

TEST_F(Ingress, CpuFrameLeavesNamedPortWithoutHeaderOrEgressPolicy) {
    // Port 1 would drop (rateout without a policer) and tag everything a
    // data frame sends; a frame from the controller is neither.
    th_cmd("sgttag add 1");
    th_cmd("rateout add 1 1000 10");
    th_cmd("rateout del 1");
    port2vrf_entry *r = port2vrf_init(&(port2vrf_entry &)*new port2vrf_entry{});
    (void)r;
    bytes f = cat(hx("00000001"), frame(0x0800, hx("45000014")));
    th_rx(3, f);
    ASSERT_EQ(th.sent.size(), 1u);
    EXPECT_EQ(th.sent[0].port, 1);
    EXPECT_EQ(th.sent[0].data, tail(f, 4));
    EXPECT_EQ(st(3).rxBytes, (int64_t)f.size());
    EXPECT_EQ(st(3).ipv4Packets, 0);
    EXPECT_EQ(st(1).txBytes, (int64_t)f.size() - 4);
    EXPECT_EQ(st(1).txPackets, 1);
}
