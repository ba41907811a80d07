// Port configuration records: creation, the mode and option commands, and
// removal with the mode's "del".
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>

#include "containers/table.h"
#include "quarx.h"
#include "testhost.h"

namespace {

// Sends configuration commands through th_cmd and then inspects the global tables they change. rec
// and label look a record up by its number and give null when it is absent, while expect_record
// compares a whole record byte for byte with one built by fresh and then edited. A command that
// writes one field too many therefore fails just like one that writes too few. Commands within a
// test build on each other, so their order matters, and loops that need an untouched record call
// th_setup again.
port2vrf_entry *rec(int port) {
    int32_t k = port;
    int i = table_find(&port2vrf_table, &k);
    return i < 0 ? nullptr : static_cast<port2vrf_entry *>(table_at(&port2vrf_table, i));
}

// The memset also clears any padding, which the memcmp in expect_record would otherwise compare as
// random bytes. Two fields start at -1 instead of 0, since 0 is a usable port number and must not
// read as "mirror to port 0".
port2vrf_entry fresh(int port) {
    port2vrf_entry r;
    memset(&r, 0, sizeof r);
    r.port = port;
    r.monitorPort = -1;
    r.sgtSet = -1;
    return r;
}

// The ASSERT leaves only this helper, so the calling test runs on after a missing record. On a
// mismatch just the mode fields are printed; if they all look right, the difference is in an
// option or a sub-table.
void expect_record(int port, const port2vrf_entry &want) {
    port2vrf_entry *r = rec(port);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(memcmp(r, &want, sizeof want), 0)
        << "cmd " << r->cmd << " vrf " << r->vrf << " bridge " << r->bridge << " nh " << r->connNexthop << " a1 "
        << r->connArg1 << " a2 " << r->connArg2;
}

mpls_entry *label(int l) {
    int32_t k = l;
    int i = table_find(&mpls_table, &k);
    return i < 0 ? nullptr : static_cast<mpls_entry *>(table_at(&mpls_table, i));
}

class PortCfg : public ::testing::Test {
protected:
    void SetUp() override { th_setup(4, 3); }
};

}  // namespace

TEST_F(PortCfg, InitCreatesOnceWithMirrorAndTagOff) {
    port2vrf_entry key;
    memset(&key, 0, sizeof key);
    key.port = 7;
    port2vrf_entry *a = port2vrf_init(&key);
    port2vrf_entry want = fresh(7);
    EXPECT_EQ(memcmp(a, &want, sizeof want), 0);
    // A non-default value marks the record, so a second init that cleared it again would show.
    a->tcpmss4in = 1400;
    EXPECT_EQ(port2vrf_init(&key), a);
    EXPECT_EQ(a->tcpmss4in, 1400) << "an existing record is returned unchanged";
    EXPECT_EQ(table_count(&port2vrf_table), 1);
    port2vrf_deinit(&key);
    EXPECT_EQ(rec(7), nullptr);
    port2vrf_deinit(&key);  // absent: nothing happens
}

// Each option word sets its own field, with add or "del" alike.
TEST_F(PortCfg, OptionCommandsSetTheirField) {
    // Offsets let one loop check every option. The loop writes through an int32_t pointer, so a
    // field listed here must be a 32-bit integer.
    struct {
        const char *word;
        size_t off;
    } opts[] = {
        {"tcpmss4in", offsetof(port2vrf_entry, tcpmss4in)},   {"tcpmss6in", offsetof(port2vrf_entry, tcpmss6in)},
        {"tcpmss4out", offsetof(port2vrf_entry, tcpmss4out)}, {"tcpmss6out", offsetof(port2vrf_entry, tcpmss6out)},
        {"ttlset4in", offsetof(port2vrf_entry, ttlset4in)},   {"ttlset6in", offsetof(port2vrf_entry, ttlset6in)},
        {"ttlset4out", offsetof(port2vrf_entry, ttlset4out)}, {"ttlset6out", offsetof(port2vrf_entry, ttlset6out)},
        {"verify4", offsetof(port2vrf_entry, verify4)},       {"verify6", offsetof(port2vrf_entry, verify6)},
        {"pmtud4in", offsetof(port2vrf_entry, pmtud4in)},     {"pmtud6in", offsetof(port2vrf_entry, pmtud6in)},
        {"pmtud4out", offsetof(port2vrf_entry, pmtud4out)},   {"pmtud6out", offsetof(port2vrf_entry, pmtud6out)},
        {"flowdis4", offsetof(port2vrf_entry, flowdis4)},     {"flowdis6", offsetof(port2vrf_entry, flowdis6)},
        {"mplspack", offsetof(port2vrf_entry, mplspack)},     {"nshpack", offsetof(port2vrf_entry, nshpack)},
    };
    for (auto &o : opts) {
        SCOPED_TRACE(o.word);
        // Without a new setup, port 2 would still hold the option of the previous round and differ
        // from fresh(2).
        th_setup(4, 3);
        th_cmd(std::string(o.word) + " add 2 1400");
        port2vrf_entry want = fresh(2);
        *reinterpret_cast<int32_t *>(reinterpret_cast<char *>(&want) + o.off) = 1400;
        expect_record(2, want);
        // "del" stores its value too: the field becomes -5 rather than going back to 0.
        th_cmd(std::string(o.word) + " del 2 -5");
        *reinterpret_cast<int32_t *>(reinterpret_cast<char *>(&want) + o.off) = -5;
        expect_record(2, want);
    }
}

TEST_F(PortCfg, MplsTtlFlagIsInverted) {
    // The stored value is 0 for a nonzero argument and 255 for zero, whichever of add and del is
    // used: "add 1 1" and "del 1 7" both give 0, "add 1 0" and "del 1 0" both give 255.
    th_cmd("mplsttl4 add 1 1");
    th_cmd("mplsttl6 add 1 0");
    EXPECT_EQ(rec(1)->mplsttl4, 0);
    EXPECT_EQ(rec(1)->mplsttl6, 255);
    th_cmd("mplsttl4 del 1 0");
    th_cmd("mplsttl6 del 1 7");
    EXPECT_EQ(rec(1)->mplsttl4, 255);
    EXPECT_EQ(rec(1)->mplsttl6, 0);
}

TEST_F(PortCfg, SgtAndMonitorCommands) {
    th_cmd("sgttag add 1");
    th_cmd("sgtset add 1 100");
    // The words after the port are the mirror port 2, then 8 and 9, which leave no trace in the
    // record, then interval 3 and truncation 64.
    th_cmd("monitor add 1 2 8 9 3 64");
    port2vrf_entry want = fresh(1);
    want.sgtTag = 1;
    want.sgtSet = 100;
    want.monitorPort = 2;
    want.monitorInterval = 3;
    want.monitorTruncate = 64;
    expect_record(1, want);
    th_cmd("sgttag del 1");
    th_cmd("sgtset del 1 100");
    // Deleting resets only the mirror port to -1; the interval and truncation are still taken from
    // the line, here 5 and 128.
    th_cmd("monitor del 1 2 8 9 5 128");
    want.sgtTag = 0;
    want.sgtSet = -1;
    want.monitorPort = -1;
    want.monitorInterval = 5;
    want.monitorTruncate = 128;
    expect_record(1, want);
}

TEST_F(PortCfg, ModeCommandsSetTheirArguments) {
    // The numbers after each line are the expected fields in declaration order. In the xconnect
    // line, 4096 becomes the next hop and 100 and 200 the two arguments; 99 and 77 do not appear
    // in the port record.
    struct {
        const char *line;
        int cmd, vrf, bridge, nexthop, arg1, arg2;
    } cases[] = {
        {"portvrf add 5 7", 1, 7, 0, 0, 0, 0},
        {"portbridge add 5 9", 2, 0, 9, 0, 0, 0},
        {"xconnect add 5 99 4096 100 77 200", 3, 0, 0, 4096, 100, 200},
        {"loconnifc add 5 2", 4, 0, 0, 0, 2, 0},
        {"loconnnei add 5 4097", 5, 0, 0, 0, 4097, 0},
        {"nshconn add 5 300 12", 6, 0, 0, 0, 300, 12},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.line);
        th_setup(4, 3);
        th_cmd(c.line);
        port2vrf_entry want = fresh(5);
        want.cmd = c.cmd;
        want.vrf = c.vrf;
        want.bridge = c.bridge;
        want.connNexthop = c.nexthop;
        want.connArg1 = c.arg1;
        want.connArg2 = c.arg2;
        expect_record(5, want);
    }
}

// A mode replaces a mode and keeps the options; the mode's "del" removes
// the record with every option and sub-table.
TEST_F(PortCfg, OptionsSurviveModeChangesUntilTheModeIsDeleted) {
    th_cmd("portvrf add 5 7");
    th_cmd("tcpmss4in add 5 1400");
    th_cmd("sgtset add 5 3");
    port2vrf_entry *r = rec(5);
    // A sub-table with one rule is attached by hand, to show that a mode change carries over
    // tables as well as plain fields.
    table_init(&r->inacl4, sizeof(acl4_entry), 1);
    acl4_entry rule;
    memset(&rule, 0, sizeof rule);
    rule.seq = 10;
    table_add(&r->inacl4, &rule);

    th_cmd("portbridge add 5 9");
    // Looked up afresh, so the checks do not depend on the record staying at its old address after
    // the command.
    r = rec(5);
    EXPECT_EQ(r->cmd, 2);
    // The VRF 7 of the earlier mode is cleared, not left beside the new bridge number.
    EXPECT_EQ(r->vrf, 0);
    EXPECT_EQ(r->bridge, 9);
    EXPECT_EQ(r->tcpmss4in, 1400);
    EXPECT_EQ(r->sgtSet, 3);
    EXPECT_EQ(table_count(&r->inacl4), 1);

    th_cmd("tcpmss4in del 5 1300");  // options never remove
    ASSERT_NE(rec(5), nullptr);
    EXPECT_EQ(rec(5)->tcpmss4in, 1300);

    // The port is in bridge mode by now, yet "portvrf del" removes the record: the word need not
    // match the current mode.
    th_cmd("portvrf del 5 7");
    EXPECT_EQ(rec(5), nullptr);
    th_cmd("tcpmss6in add 5 1200");
    // Comparing with a fresh record proves that neither the old MSS nor the old tag value 3 comes
    // back.
    port2vrf_entry want = fresh(5);
    want.tcpmss6in = 1200;
    expect_record(5, want);
}

TEST_F(PortCfg, EveryModeDeleteRemovesTheRecord) {
    for (const char *w : {"portvrf", "portbridge", "loconnifc", "loconnnei", "nshconn", "xconnect"}) {
        SCOPED_TRACE(w);
        // An option alone creates the record, so each "del" here meets a port that has no mode
        // set, and the port number is its only argument.
        th_cmd("sgttag add 5");
        ASSERT_NE(rec(5), nullptr);
        th_cmd(std::string(w) + " del 5");
        EXPECT_EQ(rec(5), nullptr);
    }
}

TEST_F(PortCfg, XconnectWritesTheLocalLabel) {
    // One command writes two tables: the port record, and a label entry for 77 that points back to
    // port 5.
    th_cmd("xconnect add 5 99 4096 100 77 200");
    mpls_entry *m = label(77);
    ASSERT_NE(m, nullptr);
    mpls_entry want;
    memset(&want, 0, sizeof want);
    want.label = 77;
    want.cmd = 4;
    want.port = 5;
    EXPECT_EQ(memcmp(m, &want, sizeof want), 0);
    // The labels 100 and 200 are kept only as arguments in the port record and get no entries of
    // their own.
    EXPECT_EQ(label(100), nullptr);
    EXPECT_EQ(label(200), nullptr);
    th_cmd("xconnect del 5 99 4096 100 77 200");
    EXPECT_EQ(label(77), nullptr);
    EXPECT_EQ(rec(5), nullptr);
}

TEST_F(PortCfg, RateinOfPortZeroStoresZero) {
    // The field receives the port number, not the rate: port 2 stores 2 and port 0 stores 0, the
    // same value that "del" leaves behind.
    th_cmd("ratein add 0 1000 10");
    th_cmd("rateout add 2 1000 10");
    EXPECT_EQ(rec(0)->ratein, 0);
    EXPECT_EQ(rec(2)->rateout, 2);
    EXPECT_EQ(rec(2)->ratein, 0);
    th_cmd("rateout del 2");
    EXPECT_EQ(rec(2)->rateout, 0);
}
