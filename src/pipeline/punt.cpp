// The two exits every feature shares: the counted drop and the punt to the
// controller through the CPU port.
#include <cstring>

#include <atomic>

#include "base/atomics.h"
#include "base/bytes.h"
#include "pipeline/ports.h"
#include "runtime/counters.h"

void pkt_drop(packetContext *ctx, int pos, int size, dropReason why) {
    // A frame cut short before the position it was dropped at has no bytes
    // left to count.
    int left = pkt_left(pos, size);
    portCnt st = port_cnt(ctx->stat);
    port_add2(st, st->dropPackets, 1, st->dropBytes, left > 0 ? left : 0);
    drops_count(ctx->stat, why, false);
}

bool pkt_budget() {
    // The statistics thread resets the budget to 10 every 100 ms; a frame
    // passes while it is not negative, so 11 go through per window.
    // Shared by the packet threads: a frame passes only on a budget that was
    // not negative when it took its share, so no more than that pass
    // however many threads punt at once.
    if (ld_rlx(punts) < 0) return false;
    return std::atomic_ref<int>(punts).fetch_sub(1, std::memory_order_relaxed) >= 0;
}

void pkt_punt(packetContext *ctx, int port, int pos, int size) {
    unsigned char *buf = ctx->packetBuf;
    // The punted frame is the port header, the MAC pair as received, and
    // the frame from the current layer on; it needs 16 bytes of head room
    // and a position inside the frame.
    int start = pos - 16;
    if (start < 0 || pos > QX_HEADROOM + size) return;
    // headerBuf gets the received pair too, so that later egress of this
    // context sees the same addresses.
    memmove(ctx->headerBuf, buf + QX_HEADROOM, 12);
    memmove(buf + pos - 12, ctx->headerBuf, 12);
    put32(buf, start, (uint32_t)port);
    int cpu = cpuPort;
    if (cpu < 0 || cpu >= dataPorts) return;
    QX_TRACE(trace_punt(port));
    host_send(&ctx->packetBuf, &ctx->packetHandle, cpu, start, size);
}

void pkt_finish(packetContext *ctx, pktState *ps, int verdict) {
    dropReason why = pkt_reason(verdict);
    switch (pkt_kind(verdict)) {
        case PKT_DROP: pkt_drop(ctx, ps->pos, ps->size, why); break;
        case PKT_PUNTB:
            if (!pkt_budget()) {
                pkt_drop(ctx, ps->pos, ps->size, why);
                break;
            }
            drops_count(ctx->stat, why, true);
            pkt_punt(ctx, ps->port, ps->pos, ps->size);
            break;
        case PKT_PUNT: pkt_punt(ctx, ps->port, ps->pos, ps->size); break;
        default: break;
    }
}
