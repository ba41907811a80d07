// Packet contexts: filling, refilling, deriving and giving back buffers.
#include <gtest/gtest.h>

#include <cstring>

#include "testhost.h"

namespace {

int slots_filled(const packetContext &c) {
    int n = 0;
    for (int i = 0; i < 4; i++) n += c.spareBuf[i] != nullptr;
    return n + (c.packetBuf != nullptr) + (c.headerBuf != nullptr);
}

packetContext filled() {
    packetContext c;
    memset(&c, 0, sizeof(c));
    c.hostContext = &th;
    EXPECT_EQ(initContext(&c), 0);
    return c;
}

// Handles travel with their buffers (the test host uses the buffer as its
// handle), so every slot's pair must still agree after a move.
void expect_pairs(const packetContext &c) {
    for (int i = 0; i < 4; i++) EXPECT_EQ(c.spareHandle[i], (void *)c.spareBuf[i]) << "spare " << i + 1;
    EXPECT_EQ(c.packetHandle, (void *)c.packetBuf);
    EXPECT_EQ(c.headerHandle, (void *)c.headerBuf);
}

}  // namespace

TEST(Context, InitFillsSixBuffersOfTheirSizes) {
    th_setup();
    packetContext c = filled();
    EXPECT_EQ(th.allocCalls, 6);
    EXPECT_EQ(slots_filled(c), 6);
    expect_pairs(c);
    // The last bytes of each buffer are addressable (ASan checks the sizes).
    c.packetBuf[QX_PACKET_BUF - 1] = 1;
    c.spareBuf[3][QX_PACKET_BUF - 1] = 1;
    c.headerBuf[QX_HEADER_BUF - 1] = 1;
}

// initContext stops at the first failure and keeps what it already got.
TEST(Context, InitStopsAtFirstFailure) {
    struct {
        int failAfter;
        int calls;
        int filled;
        const char *why;
    } cases[] = {
        {5, 6, 5, "header buffer fails: the five packet buffers stay"},
        {0, 1, 0, "first spare fails: nothing obtained"},
        {2, 3, 2, "third spare fails: spares 1 and 2 stay, nothing after is tried"},
        {4, 5, 4, "packet buffer fails: the four spares stay"},
    };
    for (auto &k : cases) {
        th_setup();
        th.allocFailAfter = k.failAfter;
        packetContext c;
        memset(&c, 0, sizeof(c));
        c.sgt = 77;
        EXPECT_EQ(initContext(&c), 1) << k.why;
        EXPECT_EQ(th.allocCalls, k.calls) << k.why;
        EXPECT_EQ(slots_filled(c), k.filled) << k.why;
        EXPECT_EQ(c.sgt, 77) << "no other field is touched";
        for (int i = 0; i < 4; i++) EXPECT_EQ(c.spareBuf[i] != nullptr, i < k.filled) << k.why;
        if (k.failAfter == 5) {
            EXPECT_NE(c.packetBuf, nullptr);
            EXPECT_EQ(c.headerBuf, nullptr);
        }
    }
}

TEST(Context, RefillTouchesOnlyEmptySpares) {
    th_setup();
    packetContext c = filled();
    th.allocCalls = 0;
    EXPECT_EQ(refillContext(&c), 0);
    EXPECT_EQ(th.allocCalls, 0) << "a full context makes no host call";

    unsigned char *keep1 = c.spareBuf[0], *keep3 = c.spareBuf[2];
    c.spareBuf[1] = nullptr, c.spareHandle[1] = nullptr;
    c.spareBuf[3] = nullptr, c.spareHandle[3] = nullptr;
    c.packetBuf = nullptr, c.packetHandle = nullptr;
    EXPECT_EQ(refillContext(&c), 0);
    EXPECT_EQ(th.allocCalls, 2);
    EXPECT_EQ(c.spareBuf[0], keep1);
    EXPECT_EQ(c.spareBuf[2], keep3);
    EXPECT_NE(c.spareBuf[1], nullptr);
    EXPECT_NE(c.spareBuf[3], nullptr);
    EXPECT_EQ(c.packetBuf, nullptr) << "the packet slot is the host's to fill";
    expect_pairs(c);

    // A failure is reported at once; later empty slots are not tried.
    c.spareBuf[0] = nullptr, c.spareHandle[0] = nullptr;
    c.spareBuf[2] = nullptr, c.spareHandle[2] = nullptr;
    th.allocCalls = 0;
    th.allocFailAfter = 0;
    EXPECT_EQ(refillContext(&c), 1);
    EXPECT_EQ(th.allocCalls, 1);
    EXPECT_EQ(c.spareBuf[2], nullptr);
}

TEST(Context, ShiftMovesSlotsAndCopiesFrameState) {
    th_setup();
    packetContext p = filled();
    p.stat = ifaceStat[1];
    p.hash = 0xdeadbeef;
    p.sgt = 42;
    packetContext before = p;
    packetContext c;
    memset(&c, 0x5a, sizeof(c));
    th.allocCalls = 0;
    ASSERT_EQ(shiftContext(&c, &p), 0);
    EXPECT_EQ(th.allocCalls, 0);
    EXPECT_EQ(c.stat, p.stat);
    EXPECT_EQ(c.hash, 0xdeadbeefu);
    EXPECT_EQ(c.sgt, 42);
    EXPECT_EQ(c.headerBuf, p.headerBuf);
    EXPECT_EQ(c.headerHandle, p.headerHandle);
    EXPECT_EQ(c.hostContext, p.hostContext);
    EXPECT_EQ(c.spareBuf[0], nullptr);
    EXPECT_EQ(c.spareHandle[0], nullptr);
    for (int i = 1; i < 4; i++) EXPECT_EQ(c.spareBuf[i], p.spareBuf[i - 1]) << "child spare " << i + 1;
    EXPECT_EQ(c.packetBuf, p.spareBuf[3]);
    expect_pairs(c);
    // The parent is left as it was.
    EXPECT_EQ(memcmp(&p, &before, sizeof(p)), 0);

    unshiftContext(&c, &p);
    EXPECT_EQ(memcmp(&p, &before, sizeof(p)), 0) << "unshift gives every buffer back";
}

TEST(Context, ShiftRefillsSpareFourOrFailsOnSpareThree) {
    th_setup();
    packetContext p = filled();
    p.spareBuf[3] = nullptr, p.spareHandle[3] = nullptr;
    packetContext c;
    th.allocCalls = 0;
    ASSERT_EQ(shiftContext(&c, &p), 0) << "spare 4 empty: one buffer is obtained";
    EXPECT_EQ(th.allocCalls, 1);
    EXPECT_NE(p.spareBuf[3], nullptr);
    EXPECT_EQ(c.packetBuf, p.spareBuf[3]);
    unshiftContext(&c, &p);

    // Spare 4 empty and the host has nothing: no child.
    p.spareBuf[3] = nullptr, p.spareHandle[3] = nullptr;
    th.allocCalls = 0;
    th.allocFailAfter = 0;
    EXPECT_EQ(shiftContext(&c, &p), 1);
    EXPECT_EQ(th.allocCalls, 1);
    th.allocFailAfter = -1;

    // Spare 3 empty: no child, and no host call even though spare 4 is
    // empty as well.
    p.spareBuf[2] = nullptr, p.spareHandle[2] = nullptr;
    th.allocCalls = 0;
    EXPECT_EQ(shiftContext(&c, &p), 1);
    EXPECT_EQ(th.allocCalls, 0);
    EXPECT_EQ(p.spareBuf[3], nullptr);
}

// From a full context three derivations nest; the fourth fails without a
// host call. Unwinding restores the parent exactly.
TEST(Context, AtMostThreeNestedDerivations) {
    th_setup();
    packetContext p = filled();
    packetContext before = p;
    packetContext c1, c2, c3, c4;
    th.allocCalls = 0;
    ASSERT_EQ(shiftContext(&c1, &p), 0);
    ASSERT_EQ(shiftContext(&c2, &c1), 0);
    ASSERT_EQ(shiftContext(&c3, &c2), 0);
    EXPECT_EQ(c3.spareBuf[0], nullptr);
    EXPECT_EQ(c3.spareBuf[1], nullptr);
    EXPECT_EQ(c3.spareBuf[2], nullptr);
    EXPECT_EQ(c3.spareBuf[3], p.spareBuf[0]);
    EXPECT_EQ(shiftContext(&c4, &c3), 1);
    EXPECT_EQ(th.allocCalls, 0);
    unshiftContext(&c3, &c2);
    unshiftContext(&c2, &c1);
    unshiftContext(&c1, &p);
    EXPECT_EQ(memcmp(&p, &before, sizeof(p)), 0);
}

// A child's frame that the host took comes back as an empty spare 4; the
// parent's other slots are as before, and its own frame is untouched.
TEST(Context, BufferTakenInChildComesBackEmpty) {
    th_setup();
    packetContext p = filled();
    packetContext before = p;
    packetContext c;
    ASSERT_EQ(shiftContext(&c, &p), 0);
    th.sendTakes = true;
    memset(c.packetBuf + QX_HEADROOM, 0xab, 60);
    ASSERT_NE(sendPack(c.packetHandle, c.packetBuf + QX_HEADROOM, 60, 0), 0);
    // What the library does when sendPack keeps a buffer.
    c.packetBuf = nullptr;
    c.packetHandle = nullptr;
    unshiftContext(&c, &p);
    EXPECT_EQ(p.spareBuf[3], nullptr);
    EXPECT_EQ(p.spareHandle[3], nullptr);
    for (int i = 0; i < 3; i++) EXPECT_EQ(p.spareBuf[i], before.spareBuf[i]);
    EXPECT_EQ(p.packetBuf, before.packetBuf);
    EXPECT_EQ(p.headerBuf, before.headerBuf);
    ASSERT_EQ(th.sent.size(), 1u);
    EXPECT_EQ(th.sent[0].data, bytes(60, 0xab));
    // The refill brings the context back to six buffers, reusing the one
    // the host took.
    int made = th_buffers_made();
    EXPECT_EQ(refillContext(&p), 0);
    EXPECT_EQ(slots_filled(p), 6);
    EXPECT_EQ(th_buffers_made(), made);
}
