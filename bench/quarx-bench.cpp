// quarx-bench: figures of the data plane in one process with a null host
// (nullhost.cpp): nanoseconds per packet and Mpps on 1, 2 and 4 packet
// threads for routing and the features, the route lookup alone against
// DPDK's rte_lpm on the same prefixes and destinations, route programming
// through doOneCommand, and memory at a million IPv4 routes and at 220k
// and a million IPv6 ones, installed and deleted again.
//
// Output is one record per line, tab-separated, for scripts/bench to put
// into its table: fwd, lookup, prog, mem, cpu and info records. Rates are
// the median of several runs, the cases compared taking turns, with their
// range beside; the cpu record names the CPU model and clock the packet
// threads run at and their CPUs. Figures only, never assertions: a case
// whose set-up does not forward prints n/a.
//
//   quarx-bench [--quick] [--only ID[,ID...]]   run the cases
//   quarx-bench --callgrind ID [--packets N]     one case, N packets, for
//       valgrind --tool=callgrind --instr-atstart=no (the receive loop alone
//       is instrumented; scripts/bench reads the calls into the library)
#include <malloc.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#else
#define CALLGRIND_START_INSTRUMENTATION
#define CALLGRIND_STOP_INSTRUMENTATION
#endif

#include "bench.h"
#include "containers/table.h"
#include "containers/tree.h"
#include "policy/classify.h"
#include "quarx.h"
#include "runtime/retire.h"
#include "runtime/slab.h"

// The command context, shared with churn.cpp.
packetContext cmdCtx;

void cmd(const char *fmt, ...) {
    char line[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    doOneCommand(&cmdCtx, line);
}

long rss_bytes() {
    long pages = 0, rss = 0;
    FILE *f = fopen("/proc/self/statm", "r");
    if (f == nullptr) return 0;
    if (fscanf(f, "%ld %ld", &pages, &rss) != 2) rss = 0;
    fclose(f);
    return rss * sysconf(_SC_PAGESIZE);
}

namespace {

// Ports 0 to 3 receive (one per packet thread), 4 to 7 send, 8 is the CPU.
const int kThreadsMax = 4;
const int kPorts = 9;
const int kCpu = 8;

double gSeconds = 0.4;  // one measurement
int gReps = 5;          // runs of each figure, alternating, median reported

void out(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vprintf(fmt, ap);
    va_end(ap);
    fflush(stdout);
}

std::string ip4s(uint32_t a) {
    char b[20];
    snprintf(b, sizeof b, "%u.%u.%u.%u", a >> 24, (a >> 16) & 255, (a >> 8) & 255, a & 255);
    return b;
}

std::string ip6s(const uint32_t *a) {
    char b[64];
    snprintf(b, sizeof b, "%x:%x:%x:%x:%x:%x:%x:%x", a[0] >> 16, a[0] & 0xffff, a[1] >> 16, a[1] & 0xffff, a[2] >> 16,
             a[2] & 0xffff, a[3] >> 16, a[3] & 0xffff);
    return b;
}

// ------------------------------------------------------------ frames

typedef std::vector<uint8_t> bytes;

void put16(bytes &b, int at, unsigned v) {
    b[at] = v >> 8;
    b[at + 1] = v & 255;
}

void put32(bytes &b, int at, uint32_t v) {
    put16(b, at, v >> 16);
    put16(b, at + 2, v & 0xffff);
}

unsigned ip_csum(const uint8_t *h, int n) {
    uint32_t s = 0;
    for (int i = 0; i < n; i += 2) s += (h[i] << 8) | h[i + 1];
    while (s >> 16) s = (s & 0xffff) + (s >> 16);
    return ~s & 0xffff;
}

const uint8_t kRouterMac[6] = {2, 0, 0, 0, 0, 1};
const uint8_t kHostMac[6] = {2, 0, 0, 0, 0, 2};

bytes ether(uint16_t type, int payload) {
    bytes b(14 + payload, 0);
    memcpy(&b[0], kRouterMac, 6);
    memcpy(&b[6], kHostMac, 6);
    put16(b, 12, type);
    return b;
}

// 60 bytes: Ethernet, IPv4 (TTL 64), UDP, 18 bytes of payload.
bytes udp4(uint32_t src, uint32_t dst, int sport, int dport, int at = 14, bytes b = ether(0x0800, 46)) {
    b[at] = 0x45;
    put16(b, at + 2, 46);
    b[at + 8] = 64;
    b[at + 9] = 17;
    put32(b, at + 12, src);
    put32(b, at + 16, dst);
    put16(b, at + 10, ip_csum(&b[at], 20));
    put16(b, at + 20, sport);
    put16(b, at + 22, dport);
    put16(b, at + 24, 26);
    return b;
}

// 70 bytes: Ethernet, IPv6 (hop limit 64), UDP, 8 bytes of payload.
bytes udp6(const uint32_t *src, const uint32_t *dst) {
    bytes b = ether(0x86dd, 56);
    b[14] = 0x60;
    put16(b, 18, 16);
    b[20] = 17;
    b[21] = 64;
    for (int w = 0; w < 4; w++) {
        put32(b, 22 + 4 * w, src[w]);
        put32(b, 38 + 4 * w, dst[w]);
    }
    put16(b, 54, 1024);
    put16(b, 56, 5000);
    put16(b, 58, 16);
    return b;
}

// What one packet thread receives: a frame, and per packet a few bytes
// of it taken from a list (destinations, with their header checksum).
struct stream {
    bytes frame;
    int port = 0;
    int varOff = 0, varLen = 0;
    bytes var;
    long count = 1;
};

stream stream4(const std::vector<uint32_t> &dst, int port, int sport = 1024) {
    stream s;
    s.port = port;
    s.frame = udp4(0xc6120001, dst[0], sport, 5000);
    // Checksum, source and destination: bytes 24 to 33.
    s.varOff = 24;
    s.varLen = 10;
    s.count = (long)dst.size();
    s.var.resize(s.count * 10);
    for (long i = 0; i < s.count; i++) {
        bytes f = udp4(0xc6120001, dst[i], sport, 5000);
        memcpy(&s.var[i * 10], &f[24], 10);
    }
    return s;
}

stream stream6(const std::vector<uint32_t> &dst, int port) {
    static const uint32_t src[4] = {0x20010db8, 0xfffe, 0, 1};
    stream s;
    s.port = port;
    s.frame = udp6(src, &dst[0]);
    s.varOff = 38;
    s.varLen = 16;
    s.count = (long)dst.size() / 4;
    s.var.resize(s.count * 16);
    for (long i = 0; i < s.count; i++)
        for (int w = 0; w < 4; w++) {
            uint32_t v = dst[4 * i + w];
            uint8_t *p = &s.var[16 * i + 4 * w];
            p[0] = v >> 24, p[1] = v >> 16, p[2] = v >> 8, p[3] = v;
        }
    return s;
}

// Frames a host hands over at once through processDataPackets.
const int kBatch = 32;

// The receive a host does for one frame, then the data plane; or, with
// batch set, for kBatch frames (one context each), then the data plane
// once for them all. one() stands for one frame either way.
struct receiver {
    packetContext ctx[kBatch];
    packetContext *ptr[kBatch];
    int len[kBatch];
    const stream *s;
    long next = 0;
    bool batch;
    int pending = 0;

    explicit receiver(const stream *st, bool b = false) : s(st), batch(b) {
        memset(ctx, 0, sizeof ctx);
        for (int i = 0; i < (batch ? kBatch : 1); i++) {
            if (initContext(&ctx[i]) != 0) abort();
            ptr[i] = &ctx[i];
        }
    }

    inline void fill(packetContext *c) {
        unsigned char *b = c->packetBuf + QX_HEADROOM;
        memcpy(b, s->frame.data(), s->frame.size());
        if (s->varLen != 0) {
            memcpy(b + s->varOff, &s->var[next * s->varLen], s->varLen);
            if (++next == s->count) next = 0;
        }
        c->stat = ifaceStat[s->port];
    }

    inline void one() {
        if (!batch) {
            fill(&ctx[0]);
            processDataPacket(&ctx[0], (int)s->frame.size(), s->port);
            refillContext(&ctx[0]);
            return;
        }
        fill(&ctx[pending]);
        len[pending] = (int)s->frame.size();
        if (++pending < kBatch) return;
        processDataPackets(ptr, len, s->port, kBatch);
        for (int i = 0; i < kBatch; i++) refillContext(&ctx[i]);
        pending = 0;
    }
};

// ------------------------------------------------------------ timing

std::vector<int> gCpus;  // where packet threads run

void pin(int t) {
    if (gCpus.empty()) return;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(gCpus[t % gCpus.size()], &set);
    pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

// Packets per second of n threads in one run, each on its own stream.
double mpps_once(const std::vector<stream> &st, int n, bool batch) {
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<double> rate(n);
    std::vector<std::thread> th;
    for (int t = 0; t < n; t++)
        th.emplace_back([&, t] {
            pin(t);
            receiver r(&st[t], batch);
            for (int i = 0; i < 20000; i++) r.one();  // warm the caches
            ready++;
            while (!go.load()) {}
            long pk = 0;
            auto t0 = std::chrono::steady_clock::now();
            double el = 0;
            do {
                for (int i = 0; i < 4096; i++) r.one();
                pk += 4096;
                el = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            } while (el < gSeconds);
            rate[t] = pk / el;
        });
    while (ready.load() < n) std::this_thread::yield();
    go = true;
    for (auto &x : th) x.join();
    double sum = 0;
    for (double r : rate) sum += r;
    return sum / 1e6;
}

// Median and range of a figure's runs.
struct spread {
    double med = 0, lo = 0, hi = 0;
};

spread spread_of(std::vector<double> v) {
    spread s;
    if (v.empty()) return s;
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    s.med = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    s.lo = v.front();
    s.hi = v.back();
    return s;
}

// The CPUs the first n packet threads run on, as a list.
std::string cpus_of(int n) {
    std::string l;
    for (int t = 0; t < n && t < (int)gCpus.size(); t++) l += (t ? "," : "") + std::to_string(gCpus[t]);
    return l.empty() ? "any" : l;
}

// The CPU model and its clock as /proc/cpuinfo gives them for CPU cpu
// (the current clock: what the kernel last saw, not a nominal one).
std::string cpu_name(int cpu) {
    FILE *f = fopen("/proc/cpuinfo", "r");
    if (f == nullptr) return "unknown CPU";
    char line[512];
    std::string model = "unknown CPU", mhz, family, number;
    bool guest = false;
    int cur = -1;
    while (fgets(line, sizeof line, f) != nullptr) {
        std::string l = line;
        std::string val = l.find(':') != std::string::npos ? l.substr(l.find(':') + 2) : "";
        while (!val.empty() && (val.back() == '\n' || val.back() == ' ')) val.pop_back();
        if (l.compare(0, 9, "processor") == 0) cur = atoi(val.c_str());
        else if (cur != cpu) continue;
        else if (l.compare(0, 10, "model name") == 0) model = val;
        else if (l.compare(0, 7, "cpu MHz") == 0) mhz = val;
        else if (l.compare(0, 10, "cpu family") == 0) family = val;
        else if (l.compare(0, 6, "model\t") == 0) number = val;
        else if (l.compare(0, 5, "flags") == 0) guest = (" " + val + " ").find(" hypervisor ") != std::string::npos;
    }
    fclose(f);
    // A model name as short as "AMD EPYC" (what a hypervisor may pass on)
    // says little: the family and model numbers tell the generation.
    if (!family.empty()) model += " (family " + family + ", model " + number + ")";
    if (!mhz.empty()) model += " at " + std::to_string((int)(atof(mhz.c_str()) + 0.5)) + " MHz";
    if (guest) model += ", a virtual machine";
    return model;
}

// One frame through the data plane with the sent frame captured; the
// case forwards when exactly one frame left and it passes the check.
typedef std::function<bool(const uint8_t *f, int len, int port)> checkFn;

bool forwards(const stream &s, const checkFn &ok) {
    receiver r(&s);
    long before = benchSent;
    benchCapture = true;
    benchLastLen = 0;
    r.one();
    benchCapture = false;
    return benchSent == before + 1 && ok(benchLast, benchLastLen, benchLastPort);
}

unsigned g16(const uint8_t *f, int at) { return (f[at] << 8) | f[at + 1]; }

bool out_ip4(const uint8_t *f, int len, int port) {
    return port >= 4 && port < 8 && len >= 34 && g16(f, 12) == 0x0800 && f[22] == 63;
}

bool out_ip6(const uint8_t *f, int len, int port) {
    return port >= 4 && port < 8 && len >= 54 && g16(f, 12) == 0x86dd && f[21] == 63;
}

// ------------------------------------------------------------ cases

struct fwdCase {
    std::string id, label;
    std::vector<stream> st;  // one per thread
    checkFn check;
    bool batch = false;  // through processDataPackets, kBatch frames a call
};

bool gCallgrind;
bool gOneThread;  // --one-thread: skip the 2- and 4-thread runs
int gThreads;     // --threads N: only this many
long gPackets = 200000;
std::vector<std::string> gOnly;

// An --only word names a case (v4-10k-rand) or a group (v4-10k: its cases
// and v4-10k-apart). A group's set-up runs when a word names it or one of
// its cases.
bool dash_prefix(const std::string &a, const std::string &b) {  // b is a- or a
    return b == a || b.compare(0, a.size() + 1, a + "-") == 0;
}

bool wanted(const std::string &id) {
    if (gOnly.empty()) return true;
    for (auto &o : gOnly)
        if (dash_prefix(o, id) || dash_prefix(id, o)) return true;
    return false;
}

void report(const fwdCase &c) {
    if (!forwards(c.st[0], c.check)) {
        out("fwd\t%s\t%s\tn/a\tn/a\tn/a\tn/a\tfeature not built (the set-up does not forward)\n", c.id.c_str(),
            c.label.c_str());
        return;
    }
    if (gCallgrind) {
        // A case's own set-up may run other cases before it (the linear
        // walk of a list follows the list's compiled row): count one.
        if (gOnly.empty() || c.id != gOnly[0]) return;
        receiver r(&c.st[0], c.batch);
        for (int i = 0; i < 1024; i++) r.one();
        CALLGRIND_START_INSTRUMENTATION;
        for (long i = 0; i < gPackets; i++) r.one();
        CALLGRIND_STOP_INSTRUMENTATION;
        out("packets\t%s\t%ld\n", c.id.c_str(), gPackets);
        return;
    }
    if (gThreads > 0) {
        std::vector<double> v;
        for (int rep = 0; rep < gReps; rep++) v.push_back(mpps_once(c.st, gThreads, c.batch));
        spread m = spread_of(v);
        out("fwd\t%s\t%s\t-\t-\t-\t-\t%d threads on CPUs %s: %.2f Mpps (%.2f-%.2f)\n", c.id.c_str(), c.label.c_str(),
            gThreads, cpus_of(gThreads).c_str(), m.med, m.lo, m.hi);
        return;
    }
    // The thread counts take turns, run after run, so that a slow spell
    // of the machine falls on all of them alike.
    const int counts[] = {1, 2, 4};
    std::vector<double> v[3];
    for (int rep = 0; rep < gReps; rep++)
        for (int i = 0; i < (gOneThread ? 1 : 3); i++) v[i].push_back(mpps_once(c.st, counts[i], c.batch));
    spread m[3] = {spread_of(v[0]), spread_of(v[1]), spread_of(v[2])};
    // Fields after the note: each count's range, then the CPUs of each.
    out("fwd\t%s\t%s\t%.1f\t%.2f\t%.2f\t%.2f\t\t%.2f-%.2f\t%.2f-%.2f\t%.2f-%.2f\t%s\t%s\t%s\n", c.id.c_str(),
        c.label.c_str(), 1e3 / m[0].med, m[0].med, m[1].med, m[2].med, m[0].lo, m[0].hi, m[1].lo, m[1].hi, m[2].lo,
        m[2].hi, cpus_of(1).c_str(), cpus_of(2).c_str(), cpus_of(4).c_str());
}

// Ports 0-3 routed in VRF 1, 4-7 too (their egress records), one next hop
// per sending port in each family.
void fresh_plane() {
    initTables();
    punts = 10;
    printCmds = 0;
    for (int p = 0; p < 8; p++) cmd("portvrf add %d 1", p);
    for (int j = 0; j < 4; j++) {
        cmd("neigh4 add %d 192.0.2.%d 02:00:00:00:1%d:02 1 02:00:00:00:1%d:01 %d", 4096 + j, 2 + j, j, j, 4 + j);
        cmd("neigh6 add %d 2001:db8:ffff::%d 02:00:00:00:1%d:02 1 02:00:00:00:1%d:01 %d", 4100 + j, 2 + j, j, j, 4 + j);
    }
}

vrf2rib_entry *vrf(table_head *tab, int v) {
    vrf2rib_entry key{};
    key.vrf = v;
    return table_get<vrf2rib_entry>(tab, &key);
}

// Route commands for a prefix set, next hops spread over the four.
std::vector<std::string> route_lines4(const std::vector<prefix4> &p, int vrfNo = 1, int nh = -1) {
    std::vector<std::string> l;
    l.reserve(p.size());
    char b[128];
    for (size_t i = 0; i < p.size(); i++) {
        snprintf(b, sizeof b, "route4 add %s %d %d 0 %d", ip4s(p[i].addr).c_str(), p[i].len,
                 nh >= 0 ? nh : 4096 + (int)(i % 4), vrfNo);
        l.push_back(b);
    }
    return l;
}

std::vector<std::string> route_lines6(const std::vector<prefix6> &p) {
    std::vector<std::string> l;
    l.reserve(p.size());
    char b[160];
    for (size_t i = 0; i < p.size(); i++) {
        snprintf(b, sizeof b, "route6 add %s %d %d 0 1", ip6s(p[i].addr).c_str(), p[i].len, 4100 + (int)(i % 4));
        l.push_back(b);
    }
    return l;
}

// Lines per second through doOneCommand (which cuts the line in place).
double program(const std::vector<std::string> &lines, bool del) {
    char buf[256];
    auto t0 = std::chrono::steady_clock::now();
    for (auto &l : lines) {
        size_t n = l.size() < sizeof buf - 1 ? l.size() : sizeof buf - 1;
        memcpy(buf, l.data(), n);
        buf[n] = 0;
        if (del) memcpy(buf + 7, "del", 3);  // "routeX add" -> "routeX del"
        doOneCommand(&cmdCtx, buf);
    }
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return lines.size() / s;
}

const char *size_name(int n) { return n == 1 ? "1 prefix" : n == 10000 ? "10k prefixes" : "1M prefixes"; }
const char *size_id(int n) { return n == 1 ? "1" : n == 10000 ? "10k" : "1m"; }

long destCount(int n) { return n >= 1000000 ? 1 << 20 : 1 << 16; }

// Where lookup results go, so that the loops cannot be left out.
volatile uint64_t gSink;

}  // namespace

// Lookups of every destination, rounds times over; out of line, so that
// callgrind can count this loop's instructions alone.
__attribute__((noinline)) uintptr_t quarx_lookups(tree_head *t, const std::vector<uint32_t> &dst, long rounds) {
    uintptr_t acc = 0;
    for (long r = 0; r < rounds; r++)
        for (uint32_t d : dst) acc += reinterpret_cast<uintptr_t>(tree_match4(t, d));
    return acc;
}

// The same, to the trie's answer itself: the index of the route record, as
// rte_lpm answers with its next hop's index.
__attribute__((noinline)) uintptr_t quarx_index_lookups(tree_head *t, const std::vector<uint32_t> &dst, long rounds) {
    // The trie's first level is taken once a round, as rte_lpm's loop
    // loads its table's address once a round.
    uintptr_t acc = 0;
    for (long r = 0; r < rounds; r++) {
        lpm_fib *f = tree_fib(t, 32);
        lpm_view4 v;
        if (f != nullptr && lpm_view4_of(f, &v)) {
            for (uint32_t d : dst) acc += lpm_find4(v, d);
        } else {
            for (uint32_t d : dst) acc += reinterpret_cast<uintptr_t>(tree_match4(t, d));
        }
    }
    return acc;
}

namespace {

// The route lookup alone, ours and the peer's, over the same destinations.
void lookup_alone(const std::vector<prefix4> &p, const std::vector<uint32_t> &dst, int n) {
    tree_head *t = &vrf(&vrf2rib4_table, 1)->routes;
    char id[32];
    snprintf(id, sizeof id, "v4-%s-lookup", size_id(n));
    if (!wanted(id)) return;
    std::string why;
    // rte_lpm_add searches its rules linearly: a million of them take a
    // minute natively and far too long under callgrind, so the peer's
    // instructions are counted at 10k prefixes only.
    bool havePeer = gCallgrind && n > 10000 ? false : peer_lpm_build(p, why);
    if (gCallgrind) {
        // Instructions per lookup: each loop once over the destinations.
        uint64_t chk = 0;
        CALLGRIND_START_INSTRUMENTATION;
        gSink = quarx_index_lookups(t, dst, 1) + quarx_lookups(t, dst, 1);
        if (havePeer) peer_lpm_rate(dst, 1, &chk);
        CALLGRIND_STOP_INSTRUMENTATION;
        gSink = chk;
        out("lookups\t%s\t%zu\n", id, dst.size());
        peer_lpm_free();
        return;
    }
    // Ours and the peer's in turn, the median of each: the machine's noise
    // falls on both alike.
    long total = 30000000, rounds = total / (long)dst.size() + 1;
    // Ours to the index, to the record; the peer.
    const int kPeer = 2;
    std::vector<double> runs[3];
    uint64_t acc = 0;
    for (int rep = 0; rep < 2 * gReps; rep++)
        for (int which = 0; which < 3; which++) {
            if (which == kPeer && !havePeer) continue;
            auto t0 = std::chrono::steady_clock::now();
            uint64_t chk = 0;
            double r = 0;
            if (which != kPeer) {
                acc += which == 0 ? quarx_index_lookups(t, dst, rounds) : quarx_lookups(t, dst, rounds);
                double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
                r = rounds * (double)dst.size() / s;
            } else {
                r = peer_lpm_rate(dst, total, &chk);
                acc += chk;
            }
            runs[which].push_back(r);
        }
    spread sp[3] = {spread_of(runs[0]), spread_of(runs[1]), spread_of(runs[2])};
    double best[3] = {sp[0].med, sp[1].med, sp[2].med};
    gSink = acc;
    const char *what[] = {"route index", "route record pointer"};
    const char *suffix[] = {"", "-record"};
    const char *note[] = {"rte_lpm answers with its next hop's index too", "the index, then the record's address"};
    if (havePeer)
        out("info\trte_lpm: %s; ours on huge pages where the kernel grants MADV_HUGEPAGE\n", peer_lpm_pages());
    for (int which = 0; which < 2; which++) {
        char label[96];
        snprintf(label, sizeof label, "ipv4 %s, random dst: %s", size_name(n), what[which]);
        std::string row = std::string(id) + suffix[which];
        if (!havePeer)
            out("lookup\t%s\t%s\t%.1f\tn/a\tn/a\trte_lpm: %s\n", row.c_str(), label, best[which] / 1e6, why.c_str());
        else
            out("lookup\t%s\t%s\t%.1f\t%.1f\t%.2f\t%s\t%.1f-%.1f\t%.1f-%.1f\n", row.c_str(), label, best[which] / 1e6,
                best[kPeer] / 1e6, best[which] / best[kPeer], note[which], sp[which].lo / 1e6, sp[which].hi / 1e6,
                sp[kPeer].lo / 1e6, sp[kPeer].hi / 1e6);
    }
    peer_lpm_free();
}

void routed4(int n) {
    std::string base = std::string("v4-") + size_id(n);
    if (!wanted(base)) return;
    fresh_plane();
    std::vector<prefix4> p = make_prefixes4(n, 1);
    std::vector<std::string> lines = route_lines4(p);
    std::vector<std::vector<uint32_t>> rnd(kThreadsMax), rep(kThreadsMax);
    for (int t = 0; t < kThreadsMax; t++) {
        uint64_t rng = 1000 + t;
        for (long i = 0; i < destCount(n); i++) rnd[t].push_back(random_dest4(p, rng));
        for (int i = 0; i < 16; i++) rep[t].push_back(random_dest4(p, rng));
    }
    double adds = program(lines, false);
    // The random destinations once more through the batch entry point.
    for (int r = 0; r < (n > 1 ? 3 : 2); r++) {
        fwdCase c;
        c.id = base + (r == 0 ? "-rep" : r == 1 ? "-rand" : "-batch");
        c.label = std::string("ipv4 route, ") + size_name(n) +
                  (r == 0   ? ", 16 repeating dst"
                   : r == 1 ? ", random dst"
                            : ", random dst, batches of 32");
        if (!wanted(c.id)) continue;
        for (int t = 0; t < kThreadsMax; t++) c.st.push_back(stream4(r ? rnd[t] : rep[t], t));
        c.check = out_ip4;
        c.batch = r == 2;
        report(c);
    }
    if (n > 1) lookup_alone(p, rnd[0], n);
    if (gCallgrind) return;
    double dels = program(lines, true);
    if (n > 1) out("prog\tipv4 %s through doOneCommand\t%.0f\t%.0f\n", size_name(n), adds, dels);
}

// Memory that comes back: rounds of a million prefixes never stored before,
// added and deleted again. Tree nodes are counted apart (they are kept for
// good); everything else, the lookup trie included, should end each round
// where the first one ended.
void rounds4() {
    if (gOnly.empty() || !wanted("v4-rounds") || gCallgrind) return;
    fresh_plane();
    long rss0 = rss_bytes();
    tree_memory m0 = tree_usage();
    for (int round = 1; round <= 5; round++) {
        std::vector<std::string> lines = route_lines4(make_prefixes4(1000000, 100 + round));
        double adds = program(lines, false), dels = program(lines, true);
        // Past the grace periods, one more change hands back what waited.
        usleep(20000);
        cmd("route4 add 192.0.2.0 24 4096 0 1");
        cmd("route4 del 192.0.2.0 24 4096 0 1");
        tree_memory m = tree_usage();
        double nodes = (m.nodeBytes - m0.nodeBytes) / 1048576.0, rss = (rss_bytes() - rss0) / 1048576.0;
        out("mem\tipv4 round %d of 1M new prefixes added, deleted: RSS less tree nodes\t-\t%.0f\tlookup trie %.2f MiB, "
            "tree nodes %.0f MiB, RSS growth %.0f MiB; %.0f adds/s, %.0f deletes/s\n",
            round, rss - nodes, (m.trieBytes - m0.trieBytes) / 1048576.0, nodes, rss, adds, dels);
    }
}

// What the data plane's memory is at a moment: the process's resident
// set, the slab's runs (kept by the slab for reuse once carved), the bytes
// malloc has handed out and not had back, and what waits for its grace
// period.
struct memSnap {
    long rss, slab, heap, pending;
    tree_memory t;
};

memSnap mem_now() {
    struct mallinfo2 mi = mallinfo2();
    return {rss_bytes(), slab_bytes(), (long)(mi.uordblks + mi.hblkhd), retire_pending(), tree_usage()};
}

std::string mem_parts(const memSnap &a, const memSnap &b) {
    auto mib = [](long x) { return x / 1048576.0; };
    char l[320];
    snprintf(l, sizeof l,
             "tree nodes %.0f MiB (%ld), route records %.0f MiB, lookup trie %.0f MiB; slab runs %.0f MiB, "
             "malloc in use %.0f MiB, awaiting the grace period %ld",
             mib(b.t.nodeBytes - a.t.nodeBytes), b.t.nodes - a.t.nodes, mib(b.t.valueBytes - a.t.valueBytes),
             mib(b.t.trieBytes - a.t.trieBytes), mib(b.slab - a.slab), mib(b.heap - a.heap), b.pending);
    return l;
}

// The memory of n prefixes of one family, each group in a process of its
// own (a fresh heap): installed, right after all are deleted again, once
// the grace periods have passed and one more change has handed back what
// waited, and after malloc_trim (what of the rest is malloc's to keep).
void mem_rows(bool v6, int n) {
    const char *sz = n == 220000 ? "220k" : "1m";
    std::string id = std::string(v6 ? "mem6-" : "mem4-") + sz;
    if (gOnly.empty() || !wanted(id) || gCallgrind) return;
    fresh_plane();
    std::vector<std::string> lines = v6 ? route_lines6(make_prefixes6(n, 2)) : route_lines4(make_prefixes4(n, 1));
    std::string what = std::string(v6 ? "ipv6 " : "ipv4 ") + (n == 220000 ? "220k prefixes" : "1M prefixes");
    memSnap m0 = mem_now();
    program(lines, false);
    memSnap m1 = mem_now();
    out("mem\t%s: installed (RSS growth)\t%.0f\t%.0f\t%s\n", what.c_str(), (double)(m1.rss - m0.rss) / n,
        (m1.rss - m0.rss) / 1048576.0, mem_parts(m0, m1).c_str());
    if (!v6 && n == 1000000)
        out("mem\t%s: lookup trie alone\t%.1f\t%.0f\t\n", what.c_str(), (double)(m1.t.trieBytes - m0.t.trieBytes) / n,
            (m1.t.trieBytes - m0.t.trieBytes) / 1048576.0);
    program(lines, true);
    memSnap m2 = mem_now();
    out("mem\t%s: all deleted, at once (RSS above the empty table)\t-\t%.0f\t%s\n", what.c_str(),
        (m2.rss - m0.rss) / 1048576.0, mem_parts(m0, m2).c_str());
    usleep(20000);
    cmd(v6 ? "route6 add 2001:db8:ffff:ffff:: 64 4100 0 1" : "route4 add 192.0.2.0 24 4096 0 1");
    cmd(v6 ? "route6 del 2001:db8:ffff:ffff:: 64 4100 0 1" : "route4 del 192.0.2.0 24 4096 0 1");
    memSnap m3 = mem_now();
    out("mem\t%s: all deleted, past the grace period\t-\t%.0f\t%s\n", what.c_str(), (m3.rss - m0.rss) / 1048576.0,
        mem_parts(m0, m3).c_str());
    malloc_trim(0);
    memSnap m4 = mem_now();
    out("mem\t%s: all deleted, past the grace period, after malloc_trim(0)\t-\t%.0f\t%s\n", what.c_str(),
        (m4.rss - m0.rss) / 1048576.0, mem_parts(m0, m4).c_str());
}

void routed6(int n) {
    std::string base = std::string("v6-") + size_id(n);
    if (!wanted(base)) return;
    fresh_plane();
    std::vector<prefix6> p = make_prefixes6(n, 2);
    std::vector<std::string> lines = route_lines6(p);
    std::vector<std::vector<uint32_t>> rnd(kThreadsMax), rep(kThreadsMax);
    for (int t = 0; t < kThreadsMax; t++) {
        uint64_t rng = 2000 + t;
        uint32_t a[4];
        for (long i = 0; i < destCount(n); i++) {
            random_dest6(p, rng, a);
            rnd[t].insert(rnd[t].end(), a, a + 4);
        }
        for (int i = 0; i < 16; i++) {
            random_dest6(p, rng, a);
            rep[t].insert(rep[t].end(), a, a + 4);
        }
    }
    double adds = program(lines, false);
    for (int r = 0; r < (n > 1 ? 3 : 2); r++) {
        fwdCase c;
        c.id = base + (r == 0 ? "-rep" : r == 1 ? "-rand" : "-batch");
        c.label = std::string("ipv6 route, ") + size_name(n) +
                  (r == 0   ? ", 16 repeating dst"
                   : r == 1 ? ", random dst"
                            : ", random dst, batches of 32");
        if (!wanted(c.id)) continue;
        for (int t = 0; t < kThreadsMax; t++) c.st.push_back(stream6(r ? rnd[t] : rep[t], t));
        c.check = out_ip6;
        c.batch = r == 2;
        report(c);
    }
    if (gCallgrind) return;
    double dels = program(lines, true);
    if (n > 1) out("prog\tipv6 %s through doOneCommand\t%.0f\t%.0f\n", size_name(n), adds, dels);
}

// The lookup's own scaling: each thread in a VRF and toward a next hop of
// its own, so that no counter is shared between threads.
void routed4_apart() {
    fwdCase c;
    c.id = "v4-10k-apart";
    c.label = "ipv4 route, 10k prefixes, random dst, VRF per thread";
    if (!wanted(c.id)) return;
    fresh_plane();
    std::vector<prefix4> p = make_prefixes4(10000, 1);
    for (int t = 0; t < kThreadsMax; t++) {
        cmd("portvrf add %d %d", t, 10 + t);
        cmd("neigh4 add %d 192.0.2.%d 02:00:00:00:2%d:02 %d 02:00:00:00:2%d:01 %d", 4200 + t, 20 + t, t, 10 + t, t,
            4 + t);
        program(route_lines4(p, 10 + t, 4200 + t), false);
        uint64_t rng = 1000 + t;
        std::vector<uint32_t> d;
        for (long i = 0; i < destCount(10000); i++) d.push_back(random_dest4(p, rng));
        c.st.push_back(stream4(d, t));
    }
    c.check = out_ip4;
    report(c);
}

// Ingress lists of n rules that the measured frame misses, then a permit
// of everything: a mix of the shapes of a firewall list (both addresses,
// the destination or the source only, protocol and ports only) with exact
// or ranged destination ports. IPv4 (the frame: UDP 198.18.0.1:1024 to
// 100.64.0.1:5000): prefixes of 16 to 32 bits in 10/8 and 172.16/12. IPv6
// (UDP 2001:db8:0:fffe::1:1024 to 2001:db8:100::1:5000): prefixes of 34 to
// 128 bits in 2001:db8:8000::/33 and 2001:db8:4000::/34.
std::vector<std::string> acl_lines(bool v6, int port, int n) {
    std::vector<std::string> l;
    uint64_t rng = 77;
    auto pfx4 = [&](bool on, std::string &a, std::string &m) {
        if (!on) {
            a = m = "0.0.0.0";
            return;
        }
        int len = 16 + (int)(rng_next(rng) % 17);
        uint32_t mask = len >= 32 ? 0xffffffffu : ~0u << (32 - len);
        uint32_t v = (rng_next(rng) & 1) ? 0x0a000000u | ((uint32_t)rng_next(rng) & 0x00ffffffu)
                                         : 0xac100000u | ((uint32_t)rng_next(rng) & 0x000fffffu);
        a = ip4s(v & mask);
        m = ip4s(mask);
    };
    auto pfx6 = [&](bool on, std::string &a, std::string &m) {
        if (!on) {
            a = m = "::";
            return;
        }
        int len = 34 + (int)(rng_next(rng) % 95);
        uint32_t v[4], mask[4];
        for (int w = 0; w < 4; w++) {
            int bits = len - 32 * w;
            mask[w] = bits >= 32 ? 0xffffffffu : bits <= 0 ? 0 : ~0u << (32 - bits);
            v[w] = (uint32_t)rng_next(rng);
        }
        v[0] = 0x20010db8;
        v[1] = (rng_next(rng) & 1) ? 0x80000000u | (v[1] & 0x7fffffffu) : 0x40000000u | (v[1] & 0x3fffffffu);
        for (int w = 0; w < 4; w++) v[w] &= mask[w];
        a = ip6s(v);
        m = ip6s(mask);
    };
    const char *word = v6 ? "inacl6" : "inacl4", *any = v6 ? "::" : "0.0.0.0";
    char line[320];
    for (int r = 1; r < n; r++) {
        int kind = (int)(rng_next(rng) % 4);
        std::string sa, sm, da, dm;
        auto pfx = [&](bool on, std::string &a, std::string &m) { v6 ? pfx6(on, a, m) : pfx4(on, a, m); };
        pfx(kind == 0 || kind == 2, sa, sm);
        pfx(kind == 0 || kind == 1, da, dm);
        int proto = (rng_next(rng) & 1) ? 6 : 17;
        int dport = (int)(rng_next(rng) % 4096), dmask = kind == 1 ? 0xff00 : kind == 2 ? 0 : 0xffff;
        if (kind == 3) proto = 6;
        snprintf(line, sizeof line, "%s add %d %d deny %d 255 %s %s %s %s 0 0 %d %d 0 0 0 0 0 0", word, port, r * 10,
                 proto, sa.c_str(), sm.c_str(), da.c_str(), dm.c_str(), dport & dmask, dmask);
        l.push_back(line);
    }
    snprintf(line, sizeof line, "%s add %d %d permit 0 0 %s %s %s %s 0 0 0 0 0 0 0 0 0 0", word, port, n * 10, any, any,
             any, any);
    l.push_back(line);
    return l;
}

double now_s() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

table_head *inacl_of(bool v6, int port) {
    port2vrf_entry *p = table_get1<port2vrf_entry>(&port2vrf_table, port);
    return v6 ? &p->inacl6 : &p->inacl4;
}

// The routed frame behind ingress lists of 0 to 10k rules (1: the permit
// alone, what any list costs beside its lookup), each packet
// thread's port with its own list; from 1k rules on, the same list once
// more walked rule by rule (its compiled form dropped), what the compiled
// form saves; at 10k IPv4 rules, the list's memory, the time a change
// takes when it rebuilds the tree and when it does not, and the time to
// load the list rule by rule.
void acl_rows(bool v6, const std::function<void()> &base, const stream &one) {
    const int sizes[] = {0, 1, 10, 100, 1000, 10000};
    const char *sfx[] = {"0", "1", "10", "100", "1k", "10k"};
    const char *fam = v6 ? "ipv6" : "ipv4";
    for (int i = 0; i < 6; i++) {
        int n = sizes[i];
        std::string id = std::string(v6 ? "acl6-" : "acl-") + sfx[i];
        fwdCase c{
            id,
            n == 1 ? std::string(fam) + " route + ingress acl of 1 rule, the permit"
            : n    ? std::string(fam) + " route + ingress acl of " + std::to_string(n) + " rules, missed but the last"
                   : std::string(fam) + " route, the same frame without a list",
            {},
            v6 ? out_ip6 : out_ip4};
        if (!wanted(c.id)) continue;
        base();
        double load = 0;
        long rss0 = rss_bytes();
        for (int t = 0; t < kThreadsMax; t++) {
            std::vector<std::string> l = n ? acl_lines(v6, t, n) : std::vector<std::string>{};
            double t0 = now_s();
            for (auto &s : l) doOneCommand(&cmdCtx, const_cast<char *>(s.c_str()));
            // The burst ends here, as the command thread's would when the
            // controller pauses: the list is compiled once.
            flushCommands();
            if (t == 0) load = now_s() - t0;
        }
        long rss1 = rss_bytes();
        for (int t = 0; t < kThreadsMax; t++) {
            stream s = one;
            s.port = t;
            c.st.push_back(s);
        }
        report(c);
        if (n == 10000 && !v6 && !gCallgrind) {
            table_head *list = inacl_of(false, 0);
            clsFigures f{};
            cls_figures(list, &f);
            double t0 = now_s();
            cls_drop(list);
            cls_update4(list);
            double rebuild = now_s() - t0;
            // Changes by command, averaged: 100 new rules, then their
            // deletes, as one burst; most publish a header only, the
            // burst's end (and a tail past its bound) rebuilds the tree.
            t0 = now_s();
            const int kChanges = 200;
            for (int k = 0; k < kChanges; k++)
                cmd("inacl4 %s 0 %d deny 6 255 10.1.2.0 255.255.255.0 0.0.0.0 0.0.0.0 0 0 %d 65535 0 0 0 0 0 0",
                    k < kChanges / 2 ? "add" : "del", 5 + 10 * (k % (kChanges / 2)), k);
            flushCommands();
            double change = (now_s() - t0) / kChanges;
            out("mem\tingress acl of 10k rules: bytes per rule (compiled form; RSS growth per rule and "
                "list)\t%.0f\t%.2f\t"
                "%ld tree nodes, %ld leaf entries, %ld added and %ld gone beside the tree; RSS %.0f B/rule with the "
                "rule records; full rebuild %.1f ms, a change %.3f ms on average, 10k rules loaded by command in %.2f "
                "s\n",
                (double)f.bytes / f.rules, f.bytes / 1048576.0, f.nodes, f.leafEntries, f.added, f.gone,
                (double)(rss1 - rss0) / (kThreadsMax * 10000.0), rebuild * 1e3, change * 1e3, load);
        }
        if (n < 1000) continue;
        c.id += "-linear";
        c.label = std::string(fam) + " route + the same " + std::to_string(n) + " rules walked one by one";
        if (!wanted(c.id)) continue;
        for (int t = 0; t < kThreadsMax; t++) cls_drop(inacl_of(v6, t));
        report(c);
    }
}

void features() {
    const uint32_t dst = 0x64400001;  // 100.64.0.1, behind a /10
    std::vector<uint32_t> one = {dst};
    auto base = [&] {
        fresh_plane();
        cmd("route4 add 100.64.0.0 10 4096 0 1");
    };
    {
        fwdCase c{"mpls-swap", "mpls swap (label4)", {}, nullptr};
        if (wanted(c.id)) {
            base();
            for (int t = 0; t < kThreadsMax; t++) cmd("mplspack add %d 1", t);
            cmd("label4 add 100 4096 0 200");
            for (int t = 0; t < kThreadsMax; t++) {
                stream s;
                s.port = t;
                s.frame = udp4(0xc6120001, dst, 1024, 5000, 18, ether(0x8847, 50));
                s.frame[14] = 0, s.frame[15] = 0x06, s.frame[16] = 0x41, s.frame[17] = 64;  // 100, S, TTL 64
                c.st.push_back(s);
            }
            c.check = [](const uint8_t *f, int len, int port) {
                return port == 4 && len >= 18 && g16(f, 12) == 0x8847 && (g16(f, 14) << 4 | f[16] >> 4) == 200 &&
                       f[17] == 63;
            };
            report(c);
        }
    }
    {
        fwdCase c{"bridge", "bridging (bridgemac)", {}, nullptr};
        if (wanted(c.id)) {
            base();
            for (int t = 0; t < kThreadsMax; t++) cmd("portbridge add %d 1", t);
            cmd("bridgemac add 1 02:00:00:00:00:02 0");
            cmd("bridgemac add 1 02:00:00:00:00:01 4");
            for (int t = 0; t < kThreadsMax; t++) c.st.push_back(stream4(one, t));
            c.check = [](const uint8_t *f, int len, int port) {
                return port == 4 && len == 60 && g16(f, 12) == 0x0800 && f[22] == 64 && f[5] == 1;
            };
            report(c);
        }
    }
    {
        fwdCase c{"vxlan", "vxlan encapsulation (bridgevxlan4)", {}, nullptr};
        if (wanted(c.id)) {
            base();
            for (int t = 0; t < kThreadsMax; t++) cmd("portbridge add %d 1", t);
            cmd("bridgemac add 1 02:00:00:00:00:02 0");
            cmd("bridgevxlan4 add 1 02:00:00:00:00:01 192.0.2.1 192.0.2.2 4096 5000 1 100 4789 4789");
            for (int t = 0; t < kThreadsMax; t++) c.st.push_back(stream4(one, t));
            c.check = [](const uint8_t *f, int len, int port) {
                return port == 4 && len >= 110 && g16(f, 12) == 0x0800 && f[23] == 17 && g16(f, 36) == 4789;
            };
            report(c);
        }
    }
    {
        // Flows of many source ports over a group of two next hops.
        fwdCase c{"ecmp2", "ipv4 route through a next-hop group of two (nhgroup)", {}, out_ip4};
        if (wanted(c.id)) {
            fresh_plane();
            cmd("nhgroup add 1073741824 4096 4097");
            cmd("route4 add 100.64.0.0 10 1073741824 0 1");
            for (int t = 0; t < kThreadsMax; t++) {
                stream s = stream4(one, t);
                // The source port, bytes 34 and 35 (the UDP checksum is 0:
                // none).
                s.varOff = 34;
                s.varLen = 2;
                s.count = 1024;
                s.var.resize(2 * s.count);
                for (long i = 0; i < s.count; i++) {
                    s.var[2 * i] = uint8_t((1024 + i) >> 8);
                    s.var[2 * i + 1] = uint8_t(1024 + i);
                }
                c.st.push_back(s);
            }
            report(c);
        }
    }
    acl_rows(false, base, stream4(one, 0));
    {
        static const uint32_t dst6[4] = {0x20010db8, 0x01000000, 0, 1};  // 2001:db8:100::1
        auto base6 = [&] {
            fresh_plane();
            cmd("route6 add 2001:db8:100:: 48 4100 0 1");
        };
        acl_rows(true, base6, stream6(std::vector<uint32_t>(dst6, dst6 + 4), 0));
    }
    {
        fwdCase c{"nat", "ipv4 route + nat translation", {}, nullptr};
        if (wanted(c.id)) {
            base();
            cmd("natcfg4 add 1 10 permit 17 255 198.18.0.0 255.255.0.0 0.0.0.0 0.0.0.0 0 0 0 0 0 0 0 0 0 0");
            for (int t = 0; t < kThreadsMax; t++) {
                cmd("nattrns4 add 1 17 198.18.0.1 %d 100.64.0.1 5000 203.0.113.1 %d 100.64.0.1 5000", 1024 + t,
                    40000 + t);
                c.st.push_back(stream4(one, t, 1024 + t));
            }
            c.check = [](const uint8_t *f, int len, int port) {
                return out_ip4(f, len, port) && g16(f, 26) == 0xcb00 && g16(f, 28) == 0x7101 && g16(f, 34) == 40000;
            };
            report(c);
        }
    }
}

void pick_cpus() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) != 0) return;
    // The highest-numbered CPUs, away from CPU 0 and its interrupts while
    // there are enough others: two threads on one CPU would halve both.
    for (int c = CPU_SETSIZE - 1; c > 0 && (int)gCpus.size() < kThreadsMax; c--)
        if (CPU_ISSET(c, &set)) gCpus.push_back(c);
    if ((int)gCpus.size() < kThreadsMax && CPU_ISSET(0, &set)) gCpus.push_back(0);
}

}  // namespace

int main(int argc, char **argv) {
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--quick") {
            gSeconds = 0.15;
            gReps = 3;
        } else if (a == "--callgrind" && i + 1 < argc) {
            gCallgrind = true;
            gOnly = {argv[++i]};
        } else if (a == "--threads" && i + 1 < argc) {
            gThreads = atoi(argv[++i]);
            if (gThreads < 1 || gThreads > kThreadsMax) gThreads = 1;
        } else if (a == "--one-thread") {
            gOneThread = true;
        } else if (a == "--packets" && i + 1 < argc) {
            gPackets = atol(argv[++i]);
        } else if (a == "--only" && i + 1 < argc) {
            std::string l = argv[++i];
            for (size_t s = 0, e; s <= l.size(); s = e + 1) {
                e = l.find(',', s);
                if (e == std::string::npos) e = l.size();
                if (e > s) gOnly.push_back(l.substr(s, e - s));
            }
        } else {
            fprintf(stderr,
                    "usage: quarx-bench [--quick] [--one-thread | --threads N] [--only ID,...] | --callgrind ID "
                    "[--packets N]\n");
            return 2;
        }
    }
    pick_cpus();
    dataPorts = kPorts;
    cpuPort = kCpu;
    for (int p = 0; p < kPorts; p++) {
        char name[16];
        snprintf(name, sizeof name, "bench%d", p);
        initIface(p, name);
    }
    initTables();
    if (initContext(&cmdCtx) != 0) return 1;
    if (!gCallgrind) {
        out("info\tthreads pinned to CPUs");
        for (int c : gCpus) out(" %d", c);
        out("\n");
        out("cpu\t%s\t%s\n", cpu_name(gCpus.empty() ? 0 : gCpus[0]).c_str(), cpus_of(kThreadsMax).c_str());
        out("info\tfigures are the median (and range) of %d runs, the thread counts taking turns\n", gReps);
    }
    // The million-route IPv4 table first, so that its memory is measured
    // on a fresh heap.
    routed4(1000000);
    routed4(1);
    routed4(10000);
    routed4_apart();
    rounds4();
    mem_rows(false, 1000000);
    mem_rows(true, 220000);
    mem_rows(true, 1000000);
    routed6(1);
    routed6(10000);
    routed6(1000000);
    features();
    if (wanted("churn") && !gCallgrind) bench_churn(gSeconds < 0.4);
    if (wanted("hashflood") && !gCallgrind) bench_hashflood();
    return 0;
}
