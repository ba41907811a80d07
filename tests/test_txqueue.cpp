// The statistics thread against a controller that stops reading: the
// socket fills, then the bounded queue; the ticks and the refills go on,
// and what does not fit is dropped in whole lines and counted.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "report/stats.h"
#include "report/txqueue.h"
#include "testhost.h"

namespace {

// The lines one full report writes, counted on a memory stream.
long report_lines(uint32_t tick) {
    char *buf = nullptr;
    size_t len = 0;
    commandTx = open_memstream(&buf, &len);
    stat_tick(tick);
    fclose(commandTx);
    commandTx = nullptr;
    long n = std::count(buf, buf + len, '\n');
    free(buf);
    return n;
}

TEST(TxQueue, StalledControllerCostsLinesNotTicks) {
    th_setup(2, 0);
    // About 1.3 MB a report: a few fill the queue.
    for (int i = 0; i < 50000; i++) {
        neigh_entry n;
        memset(&n, 0, sizeof n);
        n.id = 4096 + i;
        n.packets = i;
        n.bytes = 1000L * i;
        table_add(&neigh_table, &n);
    }
    const uint32_t kReports = 8;
    long perReport = report_lines(150);
    ASSERT_GT(perReport, 50000);

    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    int small = 4096;
    setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    setsockopt(sv[1], SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    txq_attach(sv[0]);

    // The far end reads nothing while the reports go out.
    std::atomic<bool> done{false};
    std::atomic<int> refilled{0};
    std::thread stats([&] {
        for (uint32_t k = 1; k <= kReports; k++) {
            punts = -3;
            stat_tick(150 * k);
            if (punts == 10) refilled++;
        }
        done = true;
    });
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    bool finished = done;
    // A thread stuck in a write is let go before the test fails.
    if (!finished) shutdown(sv[1], SHUT_RDWR);
    stats.join();
    ASSERT_TRUE(finished) << "the statistics thread waited on a controller that does not read";
    EXPECT_EQ(refilled, (int)kReports);

    txQueueStats s = txq_stats();
    EXPECT_GT(s.droppedLines, 0);
    EXPECT_LE(s.queuedBytes, (int64_t)kTxQueueBytes);
    EXPECT_GT(s.queuedBytes, (int64_t)kTxQueueBytes / 2) << "the queue fills before lines are dropped";

    // The controller reads again: the queue drains, every line it gets is
    // whole, and what it got and what was dropped add up to what was written.
    fcntl(sv[1], F_SETFL, O_NONBLOCK);
    std::string got;
    char chunk[65536];
    for (;;) {
        ssize_t n = read(sv[1], chunk, sizeof chunk);
        if (n > 0) {
            got.append(chunk, (size_t)n);
            continue;
        }
        if (txq_stats().queuedBytes == 0) break;
        txq_push("", 0);
    }
    long lines = 0;
    size_t at = 0;
    for (size_t e; (e = got.find("\r\n", at)) != std::string::npos; at = e + 2, lines++) {
        std::string l = got.substr(at, e - at);
        ASSERT_TRUE(l.rfind("neigh_cnt ", 0) == 0 || l.rfind("counter ", 0) == 0 || l.rfind("state ", 0) == 0 ||
                    l.rfind("ethertype ", 0) == 0)
            << "a torn line: " << l;
    }
    EXPECT_EQ(at, got.size()) << "the stream ends inside a line";
    EXPECT_EQ(lines + txq_stats().droppedLines, perReport * kReports);
    txq_detach();
    close(sv[0]);
    close(sv[1]);
}

}  // namespace
