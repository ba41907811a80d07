// The bounded, non-blocking queue between the statistics thread and the
// controller (txqueue.h). Only the statistics thread pushes.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "base/atomics.h"
#include "base/fatal.h"
#include "report/txqueue.h"

static int txFd = -1;
static char *txBuf;               // kTxQueueBytes, allocated on attach
static size_t txStart, txEnd;     // pending bytes: txBuf[txStart, txEnd)
static bool txDropping;           // inside an episode of dropped lines
static int64_t txLines, txBytes;  // dropped so far (read by txq_stats)
static int64_t txEpisodeLines;

void txq_attach(int fd) {
    if (txBuf == nullptr) {
        txBuf = static_cast<char *>(malloc(kTxQueueBytes));
        if (txBuf == nullptr) qx_fatal("error allocating memory");
    }
    txStart = txEnd = 0;
    st_rel(txFd, fd);
}

bool txq_attached() { return ld_acq(txFd) >= 0; }

void txq_detach() {
    st_rel(txFd, -1);
    txStart = txEnd = 0;
    txDropping = false;
    st_rlx(txLines, (int64_t)0);
    st_rlx(txBytes, (int64_t)0);
    txEpisodeLines = 0;
}

static int64_t now_ms() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (int64_t)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

static void count_drop(const char *text, size_t len) {
    int64_t lines = std::count(text, text + len, '\n');
    st_rlx(txLines, ld_rlx(txLines) + lines);
    st_rlx(txBytes, ld_rlx(txBytes) + (int64_t)len);
    txEpisodeLines += lines;
    if (!txDropping) {
        txDropping = true;
        fprintf(stderr, "controller is not reading: report lines are dropped\n");
    }
}

// Send what the socket takes now. A socket that is gone takes everything
// (its lines are dropped): the command thread sees the end of the stream.
static void drain() {
    while (txStart < txEnd) {
        ssize_t n = send(txFd, txBuf + txStart, txEnd - txStart, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0 && errno == ENOTSOCK) n = write(txFd, txBuf + txStart, txEnd - txStart);
        if (n > 0) {
            txStart += (size_t)n;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        count_drop(txBuf + txStart, txEnd - txStart);
        txStart = txEnd;
    }
    txStart = txEnd = 0;
    if (txDropping) {
        txDropping = false;
        fprintf(stderr, "controller is reading again: %li report lines were dropped\n", (long)txEpisodeLines);
        txEpisodeLines = 0;
    }
}

// Append the longest run of whole lines of text that fits; its length.
static size_t append(const char *text, size_t len) {
    if (txStart > 0) {
        memmove(txBuf, txBuf + txStart, txEnd - txStart);
        txEnd -= txStart;
        txStart = 0;
    }
    size_t room = kTxQueueBytes - txEnd;
    size_t take = len;
    if (take > room) {
        const char *nl = static_cast<const char *>(memrchr(text, '\n', room));
        take = nl == nullptr ? 0 : (size_t)(nl - text) + 1;
    }
    memcpy(txBuf + txEnd, text, take);
    txEnd += take;
    return take;
}

void txq_push(const char *text, size_t len) {
    if (txFd < 0) return;
    drain();
    int64_t deadline = now_ms() + kTxStallMs;
    for (;;) {
        size_t took = append(text, len);
        text += took;
        len -= took;
        size_t before = txEnd - txStart;
        drain();
        if (len == 0) return;
        if (txEnd - txStart < before) deadline = now_ms() + kTxStallMs;
        int64_t left = deadline - now_ms();
        if (left <= 0) break;
        pollfd p{txFd, POLLOUT, 0};
        poll(&p, 1, (int)left);
    }
    count_drop(text, len);
}

txQueueStats txq_stats() { return {ld_rlx(txLines), ld_rlx(txBytes), (int64_t)(txEnd - txStart)}; }
