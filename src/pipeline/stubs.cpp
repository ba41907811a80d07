// Placeholder until the port pipeline lands: replaced file by file.
#include <cstring>

#include "pipeline/pipeline.h"
#include "runtime/atomics.h"

// Finishes each packet as a drop without reading it, after processDataPacket has counted it as
// received.
void pkt_layers(packetContext *ctx, pktState *ps) { pkt_finish(ctx, ps, PKT_DROP); }

extern "C" QX_API void processDataPacket(packetContext *ctx, int len, int port) {
    cnt_add(ctx->stat->rxBytes, len);
    cnt_add(ctx->stat->rxPackets, 1);
    pktState ps = {port, 524, len, len, nullptr};
    pkt_layers(ctx, &ps);
}

extern "C" QX_API void send2subif(packetContext *ctx, int port, int pos, int size, int ethtyp) {
    (void)ethtyp;
    // The 12 bytes land just before pos, so pos must be at least 12; they are written even when
    // the port is then rejected.
    memcpy(ctx->packetBuf + pos - 12, ctx->headerBuf, 12);
    if (port < 0 || port >= dataPorts) return;
    int len = pkt_left(pos - 12, size);
    cnt_add(ifaceStat[port]->txBytes, len);
    cnt_add(ifaceStat[port]->txPackets, 1);
    if (sendPack(ctx->packetHandle, ctx->packetBuf + pos - 12, len, port) != 0) {
        // After a nonzero result the context holds neither buffer nor handle, so callers must
        // recheck packetBuf.
        ctx->packetBuf = nullptr;
        ctx->packetHandle = nullptr;
    }
}
