// The null host of the in-process benchmarks: buffers from malloc, a
// sendPack that counts (and, when asked, keeps a copy of the last frame for
// the set-up check) and keeps nothing, port calls that do nothing.
#include <cstdlib>
#include <cstring>

#include "bench.h"

thread_local long benchSent;
thread_local bool benchCapture;
thread_local unsigned char benchLast[2048];
thread_local int benchLastLen, benchLastPort;

extern "C" int allocPack(void **handle, unsigned char **buf, int size, void *hostContext) {
    (void)hostContext;
    unsigned char *b = static_cast<unsigned char *>(aligned_alloc(64, (size + 63) / 64 * 64));
    if (b == nullptr) return 1;
    memset(b, 0, size);
    *handle = b;
    *buf = b;
    return 0;
}

extern "C" int sendPack(void *handle, unsigned char *frame, int len, int port) {
    (void)handle;
    benchSent++;
    if (benchCapture) {
        benchLastLen = len < (int)sizeof benchLast ? len : (int)sizeof benchLast;
        memcpy(benchLast, frame, benchLastLen);
        benchLastPort = port;
    }
    return 0;
}

extern "C" void getXcvrs(int, char *, char *, int *) {}
extern "C" void getStats(int, char *, char *, int *) {}
extern "C" int getState(int) { return 1; }
extern "C" void setState(int, int) {}
extern "C" void setMtu(int, int) {}
