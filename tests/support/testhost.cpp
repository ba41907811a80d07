/*
 * Plays the host for the library under test and drives frames and commands through it. allocPack
 * lends zeroed buffers from a pool, sendPack checks each frame against its buffer and logs a copy
 * in th, and the report and state callbacks log their calls too. th_setup must run first: it folds
 * old counts, empties the log, takes the buffers back and fills the one static context. After that
 * th_cmd and th_rx use this context and fold the counters before returning, so a test can read the
 * records at once. hostLock guards the pool and the log in the callbacks.
 */
#include "testhost.h"

#include <sched.h>

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include <gtest/gtest.h>

#include "report/console.h"

testHost th;

static packetContext ctx;

// The buffer pool. One lock for the host's bookkeeping, in case a test runs
// library threads against it.
static std::mutex hostLock;
// Keyed by size so that a reused block has exactly the length asked for and an overrun still
// leaves the allocation.
static std::map<int, std::vector<unsigned char *>> poolFree;  // by size
static std::map<unsigned char *, int> poolOut;                // buffer -> size
static int poolMade;

// The caller holds hostLock. A reused buffer is zeroed like a new one, so no test can pass on
// bytes left by an earlier frame.
static unsigned char *pool_get(int size) {
    std::vector<unsigned char *> &fl = poolFree[size];
    unsigned char *b;
    if (fl.empty()) {
        b = static_cast<unsigned char *>(malloc(size));
        if (b == nullptr) abort();
        poolMade++;
    } else {
        b = fl.back();
        fl.pop_back();
    }
    memset(b, 0, size);
    poolOut[b] = size;
    return b;
}

// The caller holds hostLock. A context that still points at one of these buffers must not be used
// again, because the next allocPack may hand the same memory out.
static void pool_reset() {
    for (auto &o : poolOut) poolFree[o.second].push_back(o.first);
    poolOut.clear();
}

int th_buffers_out() {
    std::lock_guard<std::mutex> g(hostLock);
    return (int)poolOut.size();
}

int th_buffers_made() {
    std::lock_guard<std::mutex> g(hostLock);
    return poolMade;
}

extern "C" int allocPack(void **handle, unsigned char **buf, int size, void *hostContext) {
    (void)hostContext;
    std::lock_guard<std::mutex> g(hostLock);
    th.allocCalls++;
    // The call is counted before the test: with allocFailAfter 2, calls 1 and 2 succeed and the
    // third fails; 0 fails them all and -1 sets no limit.
    if (th.allocFailAfter >= 0 && th.allocCalls > th.allocFailAfter) return 1;
    unsigned char *b = pool_get(size);
    *buf = b;
    *handle = b;
    return 0;
}

// Thread-local because sendPack runs on the sending thread and reads the tag there, so parallel
// senders don't mix theirs.
thread_local long th_sendTag = 0;

extern "C" int sendPack(void *handle, unsigned char *frame, int len, int port) {
    std::lock_guard<std::mutex> g(hostLock);
    unsigned char *base = static_cast<unsigned char *>(handle);
    auto it = poolOut.find(base);
    // The handle names a buffer the library holds, and the frame lies
    // inside that buffer.
    EXPECT_TRUE(it != poolOut.end()) << "sendPack with a buffer that is not out";
    // An unknown handle has no recorded size; the packet buffer size stands in so the bounds
    // checks can still run.
    int size = it != poolOut.end() ? it->second : QX_PACKET_BUF;
    EXPECT_GE(len, 0);
    EXPECT_GE(frame, base);
    EXPECT_LE(frame + len, base + size);
    // EXPECT only records a failure and goes on, so this return keeps the copy below from reading
    // outside the buffer.
    if (len < 0 || frame < base || frame + len > base + size) return 0;
    th.sent.push_back({port, bytes(frame, frame + len), th_sendTag});
    // Returning 1 passes ownership to the host. The buffer is free for the next allocPack at once,
    // so the library must not touch it again.
    if (th.sendTakes && it != poolOut.end()) {
        th.taken++;
        poolFree[size].push_back(base);
        poolOut.erase(it);
        return 1;
    }
    return 0;
}

// A report line per call when the test set a text; like a real host it
// keeps 128 bytes of the buffer free for the library's end line.
static void report(const char *fn, const std::string &text, int port, char *buf, char *prefix, int *len) {
    std::lock_guard<std::mutex> g(hostLock);
    // Logged before the empty-text return, so a test sees the call even when it set no text.
    th.calls.push_back({fn, port, 0});
    if (text.empty()) return;
    int room = QX_STATS_BUF - 128 - *len;
    if (room <= 0) return;
    // snprintf returns the length it wanted. A cut line therefore advances *len by room - 1, the
    // characters really stored, and the next write starts on the terminating NUL.
    int n = snprintf(buf + *len, room, "%s%s\r\n", prefix, text.c_str());
    *len += n < room ? n : room - 1;
}

extern "C" void getXcvrs(int port, char *buf, char *prefix, int *len) {
    report("getXcvrs", th.xcvrsText, port, buf, prefix, len);
}

extern "C" void getStats(int port, char *buf, char *prefix, int *len) {
    report("getStats", th.statsText, port, buf, prefix, len);
}

extern "C" int getState(int port) {
    std::lock_guard<std::mutex> g(hostLock);
    if (port >= 0 && port < (int)th.state.size()) return th.state[port];
    return 1;
}

static void record(const char *fn, int port, int value) {
    std::lock_guard<std::mutex> g(hostLock);
    th.calls.push_back({fn, port, value});
}

extern "C" void setState(int port, int state) { record("setState", port, state); }

extern "C" void setMtu(int port, int mtu) { record("setMtu", port, mtu); }

void th_setup(int ports, int cpu) {
    // What earlier frames counted goes to the records they counted on, and
    // what earlier commands left for the end of their burst is done (or
    // dropped with the tables it was for), so that no test inherits it.
    foldCounters();
    flushCommands();
    th = testHost();
    {
        std::lock_guard<std::mutex> g(hostLock);
        pool_reset();
    }
    dataPorts = ports;
    cpuPort = cpu;
    for (int i = 0; i < ports; i++) {
        std::string name = "port" + std::to_string(i);
        initIface(i, name.data());
    }
    // Earlier tests' tables are simply abandoned: tests are short-lived.
    initTables();
    punts = 10;
    printCmds = 0;
    portStatsLen = 0;
    // The old buffers are back in the pool, so the context is cleared rather than released, and
    // initContext fills it from nothing.
    memset(&ctx, 0, sizeof(ctx));
    if (initContext(&ctx) != 0) abort();
    // Filling the context used allocPack too; from here allocFailAfter counts only what the test
    // itself causes.
    th.allocCalls = 0;
}

packetContext *th_ctx() { return &ctx; }

int th_cmd(const std::string &line) {
    // doOneCommand gets a writable copy ended by a newline and a NUL, so callers can pass plain
    // literals.
    std::vector<char> buf(line.begin(), line.end());
    buf.push_back('\n');
    buf.push_back(0);
    int rc = doOneCommand(&ctx, buf.data());
    // A command may send (packet injection): its counts, like a frame's.
    foldCounters();
    return rc;
}

static void th_rx_as(int port, const bytes &frame, ifaceStat_entry *stat, int gsoSize) {
    if (frame.size() > QX_MAX_FRAME) {
        ADD_FAILURE() << "th_rx: a frame of " << frame.size() << " bytes does not fit a buffer";
        return;
    }
    // A frame after commands ends their burst, as the controller's pause
    // would in a real session.
    flushCommands();
    // The buffer can be missing here when an earlier refill failed, for instance under
    // allocFailAfter.
    if (ctx.packetBuf == nullptr) allocPack(&ctx.packetHandle, &ctx.packetBuf, QX_PACKET_BUF, nullptr);
    memcpy(ctx.packetBuf + QX_HEADROOM, frame.data(), frame.size());
    ctx.stat = stat != nullptr ? stat : ifaceStat[port];
    ctx.gsoSize = gsoSize;
    processDataPacket(&ctx, (int)frame.size(), port);
    // Commands share this context, so the segment size must not outlive its frame.
    ctx.gsoSize = 0;
    // Tests read the port counters right after a frame.
    foldCounters();
    refillContext(&ctx);
    if (ctx.packetBuf == nullptr) allocPack(&ctx.packetHandle, &ctx.packetBuf, QX_PACKET_BUF, nullptr);
}

void th_rx(int port, const bytes &frame, ifaceStat_entry *stat) { th_rx_as(port, frame, stat, 0); }

void th_rx_gso(int port, const bytes &frame, int gsoSize) { th_rx_as(port, frame, nullptr, gsoSize); }

// Unlike th_rx this neither flushes commands nor folds counters: a test with several threads
// decides itself when those happen, and sees no new counts until then.
bool th_rx_on(packetContext *c, int port, const bytes &frame) {
    if (c->packetBuf == nullptr && allocPack(&c->packetHandle, &c->packetBuf, QX_PACKET_BUF, nullptr) != 0)
        return false;
    memcpy(c->packetBuf + QX_HEADROOM, frame.data(), frame.size());
    c->stat = ifaceStat[port];
    processDataPacket(c, (int)frame.size(), port);
    return refillContext(c) == 0;
}

std::vector<sentFrame> th_takeSent() {
    std::lock_guard<std::mutex> g(hostLock);
    std::vector<sentFrame> out;
    out.swap(th.sent);
    return out;
}

// Copies the frames and leaves the log as it is. It takes no lock, so call it only while no packet
// thread is sending; th_takeSent is for that case.
std::vector<bytes> th_sent(int port) {
    std::vector<bytes> out;
    for (auto &s : th.sent)
        if (s.port == port) out.push_back(s.data);
    return out;
}

int th_reader_threads(int max) {
    cpu_set_t set;
    // If the affinity can't be read, one CPU is assumed and the result is 0. With 4 CPUs and max 8
    // it is 3.
    int cpus = sched_getaffinity(0, sizeof(set), &set) == 0 ? CPU_COUNT(&set) : 1;
    int n = cpus - 1;
    return n < max ? n : max;
}

static int hexv(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bytes hx(const std::string &text) {
    bytes out;
    // hi holds a first digit waiting for its partner, -1 when there is none. Other characters are
    // skipped, even between two digits, and an odd last digit is dropped: "0a 1" gives the single
    // byte 0a.
    int hi = -1;
    for (char c : text) {
        int v = hexv(c);
        if (v < 0) continue;
        if (hi < 0) hi = v;
        else {
            out.push_back((uint8_t)(hi * 16 + v));
            hi = -1;
        }
    }
    return out;
}

void th_routed(const std::string &route) {
    th_cmd("portvrf add 1 5");
    th_cmd("portvrf add 2 5");
    th_cmd("neigh4 add 100 10.0.0.2 00:00:00:00:00:02 5 00:00:00:00:00:01 2");
    th_cmd("route4 add " + route + " 100 0 5");
}

std::string th_console(const char *word) {
    char *text = nullptr;
    size_t len = 0;
    FILE *out = open_memstream(&text, &len);
    console_command(word, out);
    // The stream must be closed before text and len are read, since that is what brings them up to
    // date; the buffer is then ours to free.
    fclose(out);
    std::string s(text, len);
    free(text);
    return s;
}

std::string tohex(const bytes &b) {
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (uint8_t x : b) {
        s += d[x >> 4];
        s += d[x & 15];
    }
    return s;
}

bytes cat(const bytes &a, const bytes &b) {
    bytes r = a;
    r.insert(r.end(), b.begin(), b.end());
    return r;
}

static bytes mac(const std::string &m) { return hx(m); }

bytes eth(const std::string &dst, const std::string &src, uint16_t type, const bytes &payload) {
    bytes f = cat(mac(dst), mac(src));
    f.push_back(type >> 8);
    f.push_back(type & 255);
    return cat(f, payload);
}

// Adds big-endian 16-bit words, an odd last byte counting as the high half, then folds the carries
// and inverts. For ff ff 00 01 the sum 0x10000 folds to 1 and gives 0xfffe. The result is in host
// order, so callers store the high byte first.
uint16_t inet_csum(const uint8_t *p, size_t n, uint32_t sum) {
    for (size_t i = 0; i + 1 < n; i += 2) sum += (p[i] << 8) | p[i + 1];
    if (n & 1) sum += p[n - 1] << 8;
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return (uint16_t)~sum;
}

bytes ipv4(const std::string &src, const std::string &dst, uint8_t proto, uint8_t ttl, const bytes &payload) {
    bytes h(20, 0);
    h[0] = 0x45;
    int tot = 20 + (int)payload.size();
    h[2] = tot >> 8;
    h[3] = tot & 255;
    h[8] = ttl;
    h[9] = proto;
    inet_pton(AF_INET, src.c_str(), &h[12]);
    inet_pton(AF_INET, dst.c_str(), &h[16]);
    // Bytes 10 and 11 are still zero here, as the header sum requires.
    uint16_t c = inet_csum(h.data(), 20);
    h[10] = c >> 8;
    h[11] = c & 255;
    return cat(h, payload);
}

bytes ipv6(const std::string &src, const std::string &dst, uint8_t nh, uint8_t hlim, const bytes &payload) {
    bytes h(40, 0);
    h[0] = 0x60;
    // The IPv6 length leaves out the 40-byte header, while the IPv4 total above includes its 20.
    h[4] = payload.size() >> 8;
    h[5] = payload.size() & 255;
    h[6] = nh;
    h[7] = hlim;
    inet_pton(AF_INET6, src.c_str(), &h[8]);
    inet_pton(AF_INET6, dst.c_str(), &h[24]);
    return cat(h, payload);
}
