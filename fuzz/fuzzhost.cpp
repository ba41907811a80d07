#include "fuzzhost.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

static packetContext ctx;

extern "C" int allocPack(void **handle, unsigned char **buf, int size, void *) {
    unsigned char *b = static_cast<unsigned char *>(malloc(size));
    if (b == nullptr) return 1;
    *buf = b;
    *handle = b;
    return 0;
}

extern "C" int sendPack(void *handle, unsigned char *frame, int len, int port) {
    unsigned char *base = static_cast<unsigned char *>(handle);
    if (frame < base || len < 0 || frame + len > base + QX_PACKET_BUF || port < 0 || port >= dataPorts) abort();
    // Touch every byte so that the sanitizers see the whole frame read.
    volatile unsigned char sink = 0;
    for (int i = 0; i < len; i++) sink ^= frame[i];
    (void)sink;
    return 0;
}

extern "C" void getXcvrs(int, char *, char *, int *) {}
extern "C" void getStats(int, char *, char *, int *) {}
extern "C" int getState(int) { return 1; }
extern "C" void setState(int, int) {}
extern "C" void setMtu(int, int) {}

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

void fuzz_cmd(const char *line) {
    char buf[16384];
    snprintf(buf, sizeof(buf), "%s\n", line);
    doOneCommand(&ctx, buf);
}

void fuzz_rx(int port, const unsigned char *data, int len) {
    if (len > QX_MAX_FRAME) len = QX_MAX_FRAME;
    memcpy(ctx.packetBuf + QX_HEADROOM, data, len);
    ctx.stat = ifaceStat[port];
    processDataPacket(&ctx, len, port);
    refillContext(&ctx);
    punts = 10;
}
