// Packet capture from the console: the frames a port receives and sends,
// both directions, into a pcapng file (capture.cpp).
//
// Each packet thread copies a captured frame into a ring of its own (one
// producer, one consumer) and goes on; the capture thread empties the rings
// into the file. A frame that does not fit its ring is counted as not
// captured: writing never holds a packet thread up. The transmit ring of
// quarx-host bypasses the kernel's taps, so tcpdump on the interface sees
// only what arrives; this sees both directions.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>

namespace capture {
// The running capture's number (0: none), and its port (-1: every port).
extern std::atomic<uint32_t> on;
extern std::atomic<int> port;
}  // namespace capture

// At start-up: rings for writers 0..writers-1 (the packet threads), and one
// that every other thread (writer -1) shares, taken only when free;
// allocated when the first capture starts.
void host_capture_init(int writers);

// Out of line: the frame copied into writer's ring under the running
// capture, or counted as not captured.
void host_capture_put(int writer, int port, bool sent, const unsigned char *frame, int len);

// On the packet path: one relaxed load while no capture runs.
inline void host_capture(int writer, int port, bool sent, const unsigned char *frame, int len) {
    // Acquire: the port of the capture is seen with it (a plain load here).
    if (__builtin_expect(capture::on.load(std::memory_order_acquire) == 0, 1)) return;
    int p = capture::port.load(std::memory_order_relaxed);
    if (p >= 0 && p != port) return;
    host_capture_put(writer, port, sent, frame, len);
}

// The console word "c..." (status, start, stop), printing to out.
void host_capture_word(const char *word, FILE *out);
