// Packet capture into pcapng (hostcapture.h).
//
// The word: "c" shows the capture, "c-" stops it, and
// "c<port>,<file>[,<frames>[,<bytes>]]" starts one on a port ("*": every
// port) into a new file, ended by "c-" or once it holds that many frames
// (default 10000) or bytes of frames (default 0: no limit).
#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "hostcapture.h"
#include "hostcommon.h"
#include "quarx.h"

namespace capture {
std::atomic<uint32_t> on{0};
std::atomic<int> port{-1};
}  // namespace capture

namespace {

const uint64_t kRingBytes = 1 << 21;  // per writer, a power of two
const uint32_t kSnap = 65535;

// A record in a ring: this header, then the frame, to the next 8 bytes.
struct capRec {
    uint32_t size;  // of the whole record; kWrapMark: the rest of the ring is skipped
    uint32_t gen;   // the capture it belongs to
    uint32_t caplen, origlen;
    uint64_t ns;  // CLOCK_REALTIME
    int32_t port;
    uint32_t sent;
};
const uint32_t kWrapMark = 0xffffffff;

struct alignas(64) capRing {
    std::atomic<uint64_t> head{0};  // written by the producer
    char pad1[56];
    std::atomic<uint64_t> tail{0};  // written by the capture thread
    char pad2[56];
    std::atomic<uint64_t> lost{0};  // frames that did not fit, producer only
    unsigned char *data = nullptr;
};

capRing *rings = nullptr;
int ringCount = 0;  // the packet threads' and the shared one, last
// The shared ring's one producer at a time: a thread that finds it taken
// counts its frame as not captured rather than wait.
std::atomic_flag sharedBusy = ATOMIC_FLAG_INIT;

// The capture thread's state, and the console's view of it.
std::mutex lock;
FILE *file = nullptr;
std::string fileName;
uint64_t maxFrames = 0, maxBytes = 0;
uint64_t frames = 0, bytes = 0, lostAtStart = 0;
uint32_t generation = 0;
bool threadRunning = false;
const char *ended = nullptr;  // why the last capture ended

uint64_t lost_now() {
    uint64_t n = 0;
    for (int i = 0; i < ringCount; i++) n += rings[i].lost.load(std::memory_order_relaxed);
    return n;
}

void put32(std::string &b, uint32_t v) { b.append(reinterpret_cast<const char *>(&v), 4); }
void put16(std::string &b, uint16_t v) { b.append(reinterpret_cast<const char *>(&v), 2); }
void pad4(std::string &b) {
    while (b.size() % 4) b += '\0';
}

// A block: type, length, body, length again.
void block(FILE *f, uint32_t type, const std::string &body) {
    std::string b;
    put32(b, type);
    put32(b, (uint32_t)(12 + body.size()));
    b += body;
    put32(b, (uint32_t)(12 + body.size()));
    fwrite(b.data(), 1, b.size(), f);
}

void option(std::string &b, uint16_t code, const void *v, uint16_t len) {
    put16(b, code);
    put16(b, len);
    b.append(static_cast<const char *>(v), len);
    pad4(b);
}

void write_header(FILE *f) {
    std::string shb;
    put32(shb, 0x1A2B3C4D);
    put16(shb, 1);
    put16(shb, 0);
    put32(shb, 0xffffffff);  // section length unknown
    put32(shb, 0xffffffff);
    block(f, 0x0A0D0D0A, shb);
    // One Ethernet interface per port, numbered as the ports (readers such
    // as tcpdump take only one link type a file).
    for (int p = 0; p < dataPorts; p++) {
        std::string idb;
        put16(idb, 1);
        put16(idb, 0);
        put32(idb, kSnap);
        const char *name = ifaceName[p] != nullptr ? ifaceName[p] : "";
        option(idb, 2, name, (uint16_t)strnlen(name, 200));
        unsigned char nanos = 9;
        option(idb, 9, &nanos, 1);
        put32(idb, 0);
        block(f, 1, idb);
    }
}

void write_frame(FILE *f, const capRec &r, const unsigned char *data) {
    // A frame of the CPU port goes in as the Ethernet frame it carries, its
    // 4-byte port header as the frame's comment.
    uint32_t cut = r.port == cpuPort && r.caplen >= 4 ? 4 : 0;
    std::string epb;
    put32(epb, (uint32_t)r.port);
    put32(epb, (uint32_t)(r.ns >> 32));
    put32(epb, (uint32_t)r.ns);
    put32(epb, r.caplen - cut);
    put32(epb, r.origlen - cut);
    epb.append(reinterpret_cast<const char *>(data) + cut, r.caplen - cut);
    pad4(epb);
    uint32_t flags = r.sent ? 2 : 1;  // outbound, inbound
    option(epb, 2, &flags, 4);
    if (cut != 0) {
        std::string c =
            "cpu port header: port " + std::to_string((uint32_t)data[0] << 24 | data[1] << 16 | data[2] << 8 | data[3]);
        option(epb, 1, c.data(), (uint16_t)c.size());
    }
    put32(epb, 0);
    block(f, 6, epb);
}

// Under lock: closes the file; why tells the status line.
void finish(const char *why) {
    capture::on.store(0, std::memory_order_release);
    if (file != nullptr) fclose(file);
    file = nullptr;
    ended = why;
}

// Empties every ring; under lock. Records of an earlier capture (a thread
// that saw it still running as it stopped) are skipped.
bool drain() {
    bool any = false;
    for (int i = 0; i < ringCount; i++) {
        capRing &g = rings[i];
        uint64_t t = g.tail.load(std::memory_order_relaxed), h = g.head.load(std::memory_order_acquire);
        while (t != h) {
            // The mark may sit closer to the end than a whole header.
            uint32_t size;
            memcpy(&size, g.data + (t & (kRingBytes - 1)), sizeof(size));
            if (size == kWrapMark) {
                t += kRingBytes - (t & (kRingBytes - 1));
                continue;
            }
            capRec r;
            memcpy(&r, g.data + (t & (kRingBytes - 1)), sizeof(r));
            any = true;
            if (file != nullptr && r.gen == generation) {
                bool full = (maxFrames != 0 && frames >= maxFrames) || (maxBytes != 0 && bytes + r.caplen > maxBytes);
                if (full) {
                    finish("full");
                } else {
                    write_frame(file, r, g.data + (t & (kRingBytes - 1)) + sizeof(r));
                    frames++;
                    bytes += r.caplen;
                    if (maxFrames != 0 && frames >= maxFrames) finish("full");
                }
            }
            t += r.size;
        }
        g.tail.store(t, std::memory_order_release);
    }
    return any;
}

void *capture_loop(void *) {
    for (;;) {
        bool any;
        {
            std::lock_guard<std::mutex> g(lock);
            any = drain();
            if (file != nullptr && !any) fflush(file);
        }
        if (!any) usleep(1000);
    }
    return nullptr;
}

void status(FILE *out) {
    if (file != nullptr) {
        fprintf(out, "capture of %s into %s: %llu frames, %llu bytes, %llu not captured\n",
                capture::port.load() < 0 ? "every port" : ("port " + std::to_string(capture::port.load())).c_str(),
                fileName.c_str(), (unsigned long long)frames, (unsigned long long)bytes,
                (unsigned long long)(lost_now() - lostAtStart));
    } else if (ended != nullptr) {
        fprintf(out, "capture off (the last one, into %s, %s: %llu frames, %llu bytes, %llu not captured)\n",
                fileName.c_str(), ended, (unsigned long long)frames, (unsigned long long)bytes,
                (unsigned long long)(lost_now() - lostAtStart));
    } else {
        fprintf(out, "capture off\n");
    }
}

bool parse_u64(const std::string &s, uint64_t &v) {
    if (s.empty() || s.find_first_not_of("0123456789") != std::string::npos || s.size() > 18) return false;
    v = strtoull(s.c_str(), nullptr, 10);
    return true;
}

void start(const std::string &arg, FILE *out) {
    const char *form = "capture: want c<port>,<file>[,<frames>[,<bytes>]] (port * for every port), c- or c\n";
    std::string parts[4];
    int n = 0;
    size_t at = 0;
    while (n < 4) {
        size_t comma = arg.find(',', at);
        parts[n++] = arg.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
        if (comma == std::string::npos) break;
        at = comma + 1;
        if (n == 4) {
            fputs(form, out);
            return;
        }
    }
    long p = -1;
    uint64_t fr = 10000, by = 0;
    if (n < 2 || parts[1].empty() || (parts[0] != "*" && !host_parse_int(parts[0].c_str(), 0, dataPorts - 1, p)) ||
        (n > 2 && !parse_u64(parts[2], fr)) || (n > 3 && !parse_u64(parts[3], by))) {
        fputs(form, out);
        return;
    }
    if (file != nullptr) {
        fprintf(out, "capture: one runs already into %s (c- stops it)\n", fileName.c_str());
        return;
    }
    // A new file only: a capture never overwrites what is there.
    int fd = open(parts[1].c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    FILE *f = fd < 0 ? nullptr : fdopen(fd, "wb");
    if (f == nullptr) {
        fprintf(out, "capture: cannot create %s: %s\n", parts[1].c_str(), strerror(errno));
        if (fd >= 0) close(fd);
        return;
    }
    if (rings[0].data == nullptr) {
        for (int i = 0; i < ringCount; i++) {
            rings[i].data = static_cast<unsigned char *>(aligned_alloc(64, kRingBytes));
            if (rings[i].data == nullptr) host_die("cannot allocate the capture rings");
        }
    }
    write_header(f);
    drain();  // what an earlier capture left behind
    file = f;
    fileName = parts[1];
    maxFrames = fr;
    maxBytes = by;
    frames = bytes = 0;
    lostAtStart = lost_now();
    ended = nullptr;
    if (++generation == 0) generation = 1;
    capture::port.store((int)p, std::memory_order_relaxed);
    capture::on.store(generation, std::memory_order_release);
    if (!threadRunning) {
        host_start_thread(capture_loop, nullptr);
        threadRunning = true;
    }
    fprintf(out, "capturing %s into %s\n", p < 0 ? "every port" : ("port " + std::to_string(p)).c_str(),
            fileName.c_str());
}

}  // namespace

void host_capture_init(int writers) {
    rings = new capRing[writers + 1];
    ringCount = writers + 1;
}

static void put(capRing &g, uint32_t gen, int port, bool sent, const unsigned char *frame, int len) {
    uint32_t caplen = (uint32_t)len < kSnap ? (uint32_t)len : kSnap;
    uint64_t size = (sizeof(capRec) + caplen + 7) & ~7ull;
    uint64_t h = g.head.load(std::memory_order_relaxed), t = g.tail.load(std::memory_order_acquire);
    uint64_t off = h & (kRingBytes - 1);
    // A record never wraps: the rest of the ring is skipped when it would.
    uint64_t skip = off + size > kRingBytes ? kRingBytes - off : 0;
    if (h + skip + size - t > kRingBytes) {
        g.lost.store(g.lost.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        return;
    }
    if (skip != 0) {
        uint32_t mark = kWrapMark;
        memcpy(g.data + off, &mark, sizeof(mark));
        h += skip;
        off = 0;
    }
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    capRec r{
        (uint32_t)size, gen, caplen, (uint32_t)len, (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec, port,
        sent ? 1u : 0u};
    memcpy(g.data + off, &r, sizeof(r));
    memcpy(g.data + off + sizeof(r), frame, caplen);
    g.head.store(h + size, std::memory_order_release);
}

void host_capture_put(int writer, int port, bool sent, const unsigned char *frame, int len) {
    uint32_t gen = capture::on.load(std::memory_order_acquire);
    if (gen == 0 || writer >= ringCount - 1 || len < 0) return;
    if (writer >= 0) {
        put(rings[writer], gen, port, sent, frame, len);
        return;
    }
    capRing &shared = rings[ringCount - 1];
    if (sharedBusy.test_and_set(std::memory_order_acquire)) {
        shared.lost.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    put(shared, gen, port, sent, frame, len);
    sharedBusy.clear(std::memory_order_release);
}

void host_capture_word(const char *word, FILE *out) {
    std::lock_guard<std::mutex> g(lock);
    std::string arg = word + 1;
    if (ringCount == 0) {
        fprintf(out, "capture: not available in this program\n");
    } else if (arg.empty()) {
        status(out);
    } else if (arg == "-") {
        if (file != nullptr) {
            // What the threads put in so far still goes into the file.
            drain();
            if (file != nullptr) finish("stopped");
        }
        status(out);
    } else {
        start(arg, out);
    }
}
