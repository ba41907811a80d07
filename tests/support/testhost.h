// In-memory host for tests: the seven host functions, a captured output
// log, and helpers to program the data plane and inject frames.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "quarx.h"

typedef std::vector<uint8_t> bytes;

struct sentFrame {
    int port;
    bytes data;
    long tag = 0;  // th_sendTag of the thread that sent it
};

// Stamped on every frame the calling thread sends (sentFrame::tag), so a
// test with several packet threads can tell which received frame each
// sent one came from.
extern thread_local long th_sendTag;

struct hostCall {
    std::string fn;  // "setState", "setMtu", "getXcvrs", "getStats"
    int port;
    int value;
};

struct testHost {
    std::vector<sentFrame> sent;  // every sendPack, in order
    std::vector<hostCall> calls;  // setState/setMtu/getXcvrs/getStats
    int allocCalls = 0;           // allocPack calls so far
    int allocFailAfter = -1;      // >= 0: calls beyond this many fail
    bool sendTakes = false;       // sendPack keeps the buffer (returns 1)
    std::vector<int> state;       // getState answer per port (default 1)
    std::string xcvrsText;        // appended by getXcvrs after the prefix
    std::string statsText;        // appended by getStats after the prefix
    int taken = 0;                // buffers the host kept
};

extern testHost th;

// Buffers come from a pool, exactly the size asked for (so the sanitizers
// see an overrun), zeroed on every allocPack. A buffer that sendPack takes
// goes back to the pool, so a steady state allocates nothing new; sendPack
// fails the test when it is handed a buffer that is not out. th_setup
// returns every buffer to the pool (earlier contexts are abandoned).
int th_buffers_out();   // buffers handed out and not taken back
int th_buffers_made();  // buffers ever created

// Fresh data plane: ports 0..ports-1 named "port<i>", cpu port, empty
// tables, punt budget 10, the captured log cleared, a filled context.
// allocCalls counts from 0 again after the context is filled.
void th_setup(int ports = 4, int cpu = 3);

// The packet context the injected frames use (and commands use).
packetContext *th_ctx();

// Push one command line through doOneCommand (echo off); returns its result.
int th_cmd(const std::string &line);

// Receive a frame on port: it is placed at offset 512 of the context's
// packet buffer, stat points at the port's counters, and the context is
// refilled afterwards (also with a fresh packet buffer if the host took it).
// The commands before it end their burst (flushCommands), as a pause of
// the controller would.
// stat: a record of the host's own to count into instead (as a host with
// per-thread receive counters does).
void th_rx(int port, const bytes &frame, ifaceStat_entry *stat = nullptr);

// The same on a packet thread's own context (initContext'ed by the
// thread): false when no buffer could be had for the frame.
bool th_rx_on(packetContext *ctx, int port, const bytes &frame);

// The same as a super-frame of segments of gsoSize bytes.
void th_rx_gso(int port, const bytes &frame, int gsoSize);

// The frames sent on a port, and all frames sent.
// Everything sent so far, taken out (packet threads may be sending).
std::vector<sentFrame> th_takeSent();
std::vector<bytes> th_sent(int port);

// How many reader threads a test that races readers against the writer may
// start: never more than the CPUs this process may use less one for the
// writer, and at most max: oversubscribed readers would only slow the
// writer down (the stress test oversubscribes on purpose). 0 when there
// is no CPU to spare.
int th_reader_threads(int max);

// Ports 1 and 2 routed in VRF 5, neighbour 100 (00:00:00:00:00:02, from
// 00:00:00:00:00:01) behind port 2, and a route "addr len" through it.
void th_routed(const std::string &route);

// What the console prints for one word.
std::string th_console(const char *word);

// Hex text ("0011 22..", blanks ignored) to bytes.
bytes hx(const std::string &text);
std::string tohex(const bytes &b);

// Frame builders.
bytes eth(const std::string &dst, const std::string &src, uint16_t type, const bytes &payload);
uint16_t inet_csum(const uint8_t *p, size_t n, uint32_t sum = 0);
// A minimal IPv4 header + payload with a correct header checksum.
bytes ipv4(const std::string &src, const std::string &dst, uint8_t proto, uint8_t ttl, const bytes &payload);
bytes ipv6(const std::string &src, const std::string &dst, uint8_t nh, uint8_t hlim, const bytes &payload);
bytes cat(const bytes &a, const bytes &b);
