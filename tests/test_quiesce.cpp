// Reader sections: memory the writer unlinks is not freed while a reader
// that was inside a section at the unlink is still in it, however long it
// stays; sections entered after the unlink do not hold it back; the writer
// never waits on a reader for long; slots of ended threads are reused.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "runtime/quiesce.h"
#include "runtime/retire.h"

namespace {

// A thread that enters depth nested sections and leaves one level each
// time it is asked to.
struct heldReader {
    std::atomic<int> open{-1};   // levels the thread has open
    std::atomic<int> leaves{0};  // levels it was asked to leave
    std::thread t;
    explicit heldReader(int depth = 1) {
        t = std::thread([this, depth] {
            for (int i = 0; i < depth; i++) reader_enter();
            open = depth;
            for (int left = 0; left < depth; left++) {
                while (leaves.load() <= left) std::this_thread::yield();
                reader_leave();
                open = depth - left - 1;
            }
        });
        while (open.load() != depth) std::this_thread::yield();
    }
    void leave() {
        int want = open.load() - 1;
        leaves++;
        while (open.load() != want) std::this_thread::yield();
    }
    ~heldReader() {
        while (open.load() > 0) leave();
        t.join();
    }
};

#if defined(__SANITIZE_THREAD__)
#define SKIP_WITHOUT_FREES() GTEST_SKIP() << "ThreadSanitizer builds never hand retired memory back"
#else
#define SKIP_WITHOUT_FREES() (void)0
#endif

// The retire list, through which every record, index, tree node and trie
// block the writer unlinks goes.
TEST(Quiesce, UnlinkedMemoryWaitsForTheSectionsOpenAtTheUnlink) {
    SKIP_WITHOUT_FREES();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    retire_reclaim();
    long base = retire_pending();
    heldReader r;
    retire_later(malloc(64), 0);
    // Long past any time grace: the reader is still inside.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    retire_reclaim();
    EXPECT_EQ(retire_pending(), base + 1);
    r.leave();
    // The writer looks at the readers at most once in 200 us.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    retire_reclaim();
    EXPECT_EQ(retire_pending(), base);
}

TEST(Quiesce, SectionsOpenedAfterTheMarkDoNotHoldIt) {
    uint64_t before = quiesce_mark();
    EXPECT_TRUE(quiesce_passed(before));
    heldReader r;
    EXPECT_TRUE(quiesce_passed(before)) << "the reader entered after the mark";
    uint64_t during = quiesce_mark();
    EXPECT_FALSE(quiesce_passed(during));
    EXPECT_FALSE(quiesce_wait(during, 2000));
    r.leave();
    EXPECT_TRUE(quiesce_passed(during));
}

TEST(Quiesce, NestedSectionsEndWithTheOutermost) {
    heldReader r(2);
    uint64_t m = quiesce_mark();
    r.leave();
    EXPECT_FALSE(quiesce_passed(m)) << "still inside the outer section";
    r.leave();
    EXPECT_TRUE(quiesce_passed(m));
}

TEST(Quiesce, SlotsOfEndedThreadsAreReused) {
    for (int i = 0; i < 3000; i++) {
        std::thread([] { readerSection s; }).join();
    }
    EXPECT_LT(quiesce_slots(), 64);
    // And none of them left a section open.
    EXPECT_TRUE(quiesce_passed(quiesce_mark()));
}

}  // namespace
