#include "fuzzhost.h"

#include <sanitizer/asan_interface.h>

#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

static packetContext ctx;
static bool sendTakes;
static bool allocFails;
// QUARX_FUZZ_TRACE set: every frame sent is printed (to check seeds).
static bool trace = getenv("QUARX_FUZZ_TRACE") != nullptr;

// Every buffer handed out and not taken back: buffer -> (size, host
// context). sendPack checks its handle against it.
struct outBuf {
    int size;
    void *owner;
};
static std::map<unsigned char *, outBuf> out;

extern "C" int allocPack(void **handle, unsigned char **buf, int size, void *hostContext) {
    if (size <= 0) abort();
    if (allocFails) return 1;
    unsigned char *b = static_cast<unsigned char *>(malloc(size));
    if (b == nullptr) return 1;
    out[b] = {size, hostContext};
    *buf = b;
    *handle = b;
    return 0;
}

extern "C" int sendPack(void *handle, unsigned char *frame, int len, int port) {
    unsigned char *base = static_cast<unsigned char *>(handle);
    auto it = out.find(base);
    if (it == out.end()) {
        fprintf(stderr, "sendPack: handle %p is no buffer the library holds\n", handle);
        abort();
    }
    if (frame < base || len < 0 || frame + len > base + it->second.size) {
        fprintf(stderr, "sendPack: frame at %ld, %d bytes, outside its buffer of %d\n", (long)(frame - base), len,
                it->second.size);
        abort();
    }
    if (port < 0 || port >= dataPorts) {
        fprintf(stderr, "sendPack: port %d is not registered\n", port);
        abort();
    }
    // Every byte sent must be one the library may read: inside the frame
    // it received, or written by it.
    if (void *bad = __asan_region_is_poisoned(frame, len)) {
        fprintf(stderr, "sendPack: byte %ld of a %d byte frame on port %d is not the library's to send\n",
                (long)(static_cast<unsigned char *>(bad) - frame), len, port);
        __asan_describe_address(bad);
        abort();
    }
    if (trace) {
        fprintf(stderr, "sent port %d len %d:", port, len);
        for (int i = 0; i < len && i < 64; i++) fprintf(stderr, " %02x", frame[i]);
        fprintf(stderr, "\n");
    }
    if (!sendTakes) return 0;
    out.erase(it);
    free(base);
    return 1;
}

extern "C" void getXcvrs(int port, char *buf, char *prefix, int *len) {
    if (port < 0 || port >= dataPorts) abort();
    *len += snprintf(buf + *len, QX_STATS_BUF - 128 - *len, "%sfuzz\r\n", prefix);
}
extern "C" void getStats(int port, char *buf, char *prefix, int *len) { getXcvrs(port, buf, prefix, len); }
extern "C" int getState(int port) {
    if (port < 0 || port >= dataPorts) abort();
    return 1;
}
extern "C" void setState(int port, int) {
    if (port < 0 || port >= dataPorts) abort();
}
extern "C" void setMtu(int port, int) {
    if (port < 0 || port >= dataPorts) abort();
}

// The fuzz targets run the library on one thread: a grace period protects
// no reader there, and sleeping through one per table resize would make a
// run a hundred times slower.
extern "C" int usleep(useconds_t) { return 0; }

void fuzz_release(void *hostContext) {
    for (auto it = out.begin(); it != out.end();) {
        if (it->second.owner == hostContext) {
            free(it->first);
            it = out.erase(it);
        } else {
            ++it;
        }
    }
}

void fuzz_setup(int ports) {
    dataPorts = ports;
    cpuPort = ports - 1;
    for (int i = 0; i < ports; i++) {
        char name[16];
        snprintf(name, sizeof(name), "p%d", i);
        initIface(i, name);
    }
    initTables();
    printCmds = 0;
    punts = 10;
    memset(&ctx, 0, sizeof(ctx));
    if (initContext(&ctx) != 0) abort();
}

packetContext *fuzz_ctx() { return &ctx; }

void fuzz_cmd(const char *line, int len) {
    static char buf[16384];
    if (len > (int)sizeof(buf) - 1) len = sizeof(buf) - 1;
    if (!fuzz_line_ok(line, len)) return;
    memcpy(buf, line, len);
    buf[len] = 0;
    doOneCommand(&ctx, buf);
}

void fuzz_script(const char *path) {
    FILE *f = fopen(path, "r");
    if (f == nullptr) {
        fprintf(stderr, "fuzz: cannot open the command script %s\n", path);
        abort();
    }
    char line[16384];
    while (fgets(line, sizeof(line), f) != nullptr) {
        if (line[0] == '#' || line[0] == '\n') continue;
        doOneCommand(&ctx, line);
    }
    fclose(f);
}

static void refill_policer(void *rec, int) { doStatRound_policer(rec, 0); }

void fuzz_rx(int port, const unsigned char *data, int len, int flags) {
    // The commands before a frame are one burst: what they left for its
    // end is done now.
    flushCommands();
    if (len > QX_MAX_FRAME) len = QX_MAX_FRAME;
    punts = (flags & kRxNoBudget) != 0 ? -1 : 10;
    table_walk(&policer_table, refill_policer, 0);
    if (ctx.packetBuf == nullptr && allocPack(&ctx.packetHandle, &ctx.packetBuf, QX_PACKET_BUF, nullptr) != 0) abort();
    unsigned char *buf = ctx.packetBuf;
    memcpy(buf + QX_HEADROOM, data, len);
    // The host's flow hash takes no length: it reads a fixed span of
    // headers, inside the buffer whatever the frame holds.
    volatile int h = hashDataPacket(buf + QX_HEADROOM);
    if (h < 0 || h > 255) abort();
    // Nothing after the frame's end may be read; the head room in front is
    // the library's to write into.
    ASAN_POISON_MEMORY_REGION(buf + QX_HEADROOM + len, QX_PACKET_BUF - QX_HEADROOM - len);
    ctx.stat = ifaceStat[port];
    sendTakes = (flags & kRxTake) != 0;
    allocFails = (flags & kRxNoAlloc) != 0;
    if ((flags & kRxBatch) != 0) {
        packetContext *one = &ctx;
        processDataPackets(&one, &len, port, 1);
    } else {
        processDataPacket(&ctx, len, port);
    }
    sendTakes = false;
    allocFails = false;
    if (trace) fprintf(stderr, "rx port %d len %d: drops %ld\n", port, len, (long)ifaceStat[port]->dropPackets);
    // Still ours unless sendPack took it; a taken buffer is freed already
    // and must stay poisoned.
    if (out.count(buf) != 0) ASAN_UNPOISON_MEMORY_REGION(buf, QX_PACKET_BUF);
    if (refillContext(&ctx) != 0) abort();
}
