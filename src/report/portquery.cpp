// xcvrs, stats, state, mtu.
//
// Hand-over: portStatsLen is 0 (nothing pending), the length of a complete
// block, or -1 while the statistics thread is writing that block out. The
// command thread builds a block against a private length and publishes the
// final length last, so the statistics thread never sees half a block; to
// start a new block it first takes the buffer back from a pending one (so a
// pending block is replaced, never sent) and waits while one is being sent,
// so a new block is never mixed with one on the wire.
#include <unistd.h>
#include <cstdio>
#include <cstring>

#include "base/args.h"
#include "base/atomics.h"
#include "report/portquery.h"

static const int kSending = -1;

static void portstats_claim() {
    std::atomic_ref<int> len(portStatsLen);
    for (;;) {
        int cur = len.load(std::memory_order_acquire);
        if (cur == kSending) {
            usleep(1000);
            continue;
        }
        if (len.compare_exchange_weak(cur, 0, std::memory_order_acq_rel)) return;
    }
}

typedef void (*report_fn)(int port, char *buf, char *prefix, int *len);

static void portstats_build(const char *kind, int port, report_fn fn) {
    if (port < 0 || port >= dataPorts) return;
    portstats_claim();
    int len = snprintf(portStatsBuf, 128, "%s_beg %i\r\n", kind, port);
    char prefix[128];
    snprintf(prefix, sizeof(prefix), "%s_txt %i ", kind, port);
    fn(port, portStatsBuf, prefix, &len);
    // The host promised to leave 128 bytes free; never trust that with the
    // buffer's end.
    if (len < 0) len = 0;
    if (len > QX_STATS_BUF - 128) len = QX_STATS_BUF - 128;
    len += snprintf(portStatsBuf + len, 128, "%s_end %i\r\n", kind, port);
    st_rel(portStatsLen, len);
}

void portstats_relay() {
    std::atomic_ref<int> len(portStatsLen);
    int cur = len.load(std::memory_order_acquire);
    if (cur <= 0) return;
    if (!len.compare_exchange_strong(cur, kSending, std::memory_order_acq_rel)) return;
    fwrite(portStatsBuf, 1, strnlen(portStatsBuf, cur), commandTx);
    len.store(0, std::memory_order_release);
    fflush(commandTx);
}

QX_CMD(xcvrs) {
    portstats_build("xcvrs", arg_int(arg[1]), getXcvrs);
    return 0;
}

QX_CMD(stats) {
    portstats_build("stats", arg_int(arg[1]), getStats);
    return 0;
}

QX_CMD(state) {
    int port = arg_int(arg[1]);
    if (port >= 0 && port < dataPorts) setState(port, arg_int(arg[2]));
    return 0;
}

QX_CMD(mtu) {
    int port = arg_int(arg[1]);
    if (port >= 0 && port < dataPorts) setMtu(port, arg_int(arg[2]));
    return 0;
}
