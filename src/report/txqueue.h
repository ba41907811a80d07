// The statistics thread's road to the controller once the session runs: a
// bounded queue in front of the command socket, drained without blocking.
// A controller that stops reading fills the socket and then the queue;
// from there on whole lines are dropped and counted, so neither this
// thread nor the process's memory waits on the controller.
#pragma once

#include <cstddef>
#include <cstdint>

// Most bytes that wait in the queue for the socket.
inline constexpr size_t kTxQueueBytes = 4u << 20;

// How long a push waits for the socket to take more while it takes
// nothing: a controller that reads, however slowly, loses nothing; one
// that stalls costs the thread this much per push.
inline constexpr int kTxStallMs = 100;

struct txQueueStats {
    int64_t droppedLines;
    int64_t droppedBytes;
    int64_t queuedBytes;
};

// From now on txq_push writes to fd (the command socket, with its own
// blocking mode untouched: the command thread reads the same socket).
void txq_attach(int fd);
bool txq_attached();

// Queue text (whole lines, each ending in "\n") and send what the socket
// takes. Lines that find no room are dropped whole.
void txq_push(const char *text, size_t len);

txQueueStats txq_stats();

// Back to unattached, queue empty, counts zero (tests).
void txq_detach();
