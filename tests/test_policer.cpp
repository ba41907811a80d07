// Policers: the allowance from the command tokens, the policer commands,
// the refill and the arithmetic every policing step uses.
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "containers/table.h"
#include "pipeline/steps.h"
#include "quarx.h"
#include "testhost.h"

namespace {

// Lays the tokens out as a command line would, with the amount at index 3 and the interval at
// index 4. The strings are local copies because readRate takes writable char pointers, and they
// outlive the call.
int64_t rate(const char *a, const char *t) {
    std::string w0 = "ratein", w1 = "add", w2 = "1", w3 = a, w4 = t;
    char *arg[5] = {w0.data(), w1.data(), w2.data(), w3.data(), w4.data()};
    return readRate(arg);
}

// Looks up by the full key of VRF, direction and meter. The result points at the table's own
// entry, so a refill through it changes what policer_take sees.
policer_entry *find(int vrf, int dir, int meter) {
    int32_t k[3] = {vrf, dir, meter};
    int i = table_find(&policer_table, k);
    return i < 0 ? nullptr : static_cast<policer_entry *>(table_at(&policer_table, i));
}

class Policer : public ::testing::Test {
protected:
    void SetUp() override { th_setup(4, 3); }
};

}  // namespace

// The allowance is a * 100 / t: 1000 bytes every 10 ms gives 10000, and 1 byte every 3 ms gives
// 33. Near 123456789 single-precision values lie 8 apart, so that amount becomes 123456792. A zero
// interval gives 0 instead of saturating.
TEST(ReadRate, BytesPer100ms) {
    struct {
        const char *a, *t;
        int64_t want;
        const char *why;
    } cases[] = {
        {"1000", "10", 10000, "a bytes every t ms"},
        {"1500", "100", 1500, "one tick"},
        {"1", "3", 33, "truncated toward zero"},
        {"-1", "3", -33, "truncated toward zero, negative"},
        {"123456789", "100", 123456792, "rounded through single precision"},
        {"2.5", "1", 250, "decimal fractions"},
        {"abc", "10", 0, "not a number reads as 0"},
        {"1000", "-10", -10000, "a negative interval gives a negative allowance"},
        {"1000", "0", 0, "no interval: nothing passes"},
        {"0", "0", 0, "0/0: nothing passes"},
        {"1000", "", 0, "missing interval reads as 0"},
        {"1e30", "1", INT64_MAX, "beyond the range: saturated"},
        {"-1e30", "1", INT64_MIN, "beyond the range: saturated"},
        {"1e300", "1e-300", INT64_MAX, "an infinite quotient saturates"},
        {"nan", "1", 0, "not a number at all"},
    };
    for (auto &c : cases) EXPECT_EQ(rate(c.a, c.t), c.want) << c.why << ": " << c.a << " / " << c.t;
}

TEST_F(Policer, TakeChargesUntilExhausted) {
    EXPECT_FALSE(policer_take(0, kMeterQosIn, 7, 10)) << "missing";
    th_cmd("inqos add 7 1000 100");
    policer_entry *p = find(0, 1, 7);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->rate, 1000);
    EXPECT_EQ(p->available, 0);
    EXPECT_FALSE(policer_take(0, kMeterQosIn, 7, 10)) << "nothing before the refill";
    doStatRound_policer(p, 0);
    EXPECT_EQ(p->available, 1000);
    EXPECT_TRUE(policer_take(0, kMeterQosIn, 7, 1500));  // more than is left still passes
    EXPECT_EQ(p->available, -500);
    EXPECT_FALSE(policer_take(0, kMeterQosIn, 7, 1));
    EXPECT_EQ(p->available, -500);
    doStatRound_policer(p, 0);  // a negative balance is forgiven
    EXPECT_TRUE(policer_take(0, kMeterQosIn, 7, 999));
    EXPECT_TRUE(policer_take(0, kMeterQosIn, 7, 1));
    EXPECT_FALSE(policer_take(0, kMeterQosIn, 7, 1));
    // The key has all three words: another VRF or direction is another policer.
    EXPECT_FALSE(policer_take(1, kMeterQosIn, 7, 1));
    EXPECT_FALSE(policer_take(0, kMeterQosOut, 7, 1));
}

// The four commands write VRF 0 with directions 1, 2, 5 and 6, so inqos and outqos can share meter
// 3 without touching each other.
TEST_F(Policer, CommandsAddReplaceAndDelete) {
    th_cmd("inqos add 3 100 10");
    th_cmd("outqos add 3 200 10");
    th_cmd("ratein add 2 300 10");
    th_cmd("rateout add 2 400 10");
    ASSERT_NE(find(0, 1, 3), nullptr);
    EXPECT_EQ(find(0, 1, 3)->rate, 1000);
    EXPECT_EQ(find(0, 2, 3)->rate, 2000);
    EXPECT_EQ(find(0, 5, 2)->rate, 3000);
    EXPECT_EQ(find(0, 6, 2)->rate, 4000);

    // A replace starts again with nothing available.
    doStatRound_policer(find(0, 1, 3), 0);
    th_cmd("inqos add 3 500 10");
    EXPECT_EQ(find(0, 1, 3)->rate, 5000);
    EXPECT_EQ(find(0, 1, 3)->available, 0);

    th_cmd("inqos del 3");
    th_cmd("outqos del 3");
    th_cmd("ratein del 2");
    th_cmd("rateout del 2");
    // An empty table shows that each del built the same key as its add.
    EXPECT_EQ(table_count(&policer_table), 0);
}
