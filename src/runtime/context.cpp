// Packet contexts: six host buffers per thread, and derived contexts that
// borrow the parent's spares for a nested pass (flood, mirror, hairpin).
#include "quarx.h"
#include "runtime/counters.h"
#include "runtime/drops.h"
#include "runtime/trace.h"

extern "C" QX_API int initContext(packetContext *ctx) {
    // The thread that sets up its context is the one that runs it.
    counters_register();
    drops_register();
    trace_register();
    for (int i = 0; i < 4; i++) {
        if (allocPack(&ctx->spareHandle[i], &ctx->spareBuf[i], QX_PACKET_BUF, ctx->hostContext) != 0) return 1;
    }
    if (allocPack(&ctx->packetHandle, &ctx->packetBuf, QX_PACKET_BUF, ctx->hostContext) != 0) return 1;
    if (allocPack(&ctx->headerHandle, &ctx->headerBuf, QX_HEADER_BUF, ctx->hostContext) != 0) return 1;
    return 0;
}

// The slots a frame emptied (a flood, mirror or hairpin took their
// buffers), filled again.
[[gnu::noinline, gnu::cold]] static int refill_slots(packetContext *ctx) {
    for (int i = 0; i < 4; i++) {
        if (ctx->spareBuf[i] != nullptr) continue;
        if (allocPack(&ctx->spareHandle[i], &ctx->spareBuf[i], QX_PACKET_BUF, ctx->hostContext) != 0) return 1;
    }
    return 0;
}

// Every host calls this after every frame, and nearly always every slot
// is still full: one test of all four, without a loop.
extern "C" QX_API int refillContext(packetContext *ctx) {
    unsigned char *const *b = ctx->spareBuf;
    if (__builtin_expect((b[0] != nullptr) & (b[1] != nullptr) & (b[2] != nullptr) & (b[3] != nullptr), 1)) return 0;
    return refill_slots(ctx);
}

extern "C" QX_API int shiftContext(packetContext *child, packetContext *parent) {
    if (parent->spareBuf[2] == nullptr) return 1;
    if (parent->spareBuf[3] == nullptr &&
        allocPack(&parent->spareHandle[3], &parent->spareBuf[3], QX_PACKET_BUF, parent->hostContext) != 0)
        return 1;
    child->stat = parent->stat;
    child->hash = parent->hash;
    child->sgt = parent->sgt;
    // The child's frame is a copy of the parent's: a super-frame still.
    child->gsoSize = parent->gsoSize;
    child->headerBuf = parent->headerBuf;
    child->headerHandle = parent->headerHandle;
    child->hostContext = parent->hostContext;
    // Each derivation leaves one more empty slot at the front, which bounds
    // nesting at three levels from a full context.
    child->spareBuf[0] = nullptr;
    child->spareHandle[0] = nullptr;
    for (int i = 1; i < 4; i++) {
        child->spareBuf[i] = parent->spareBuf[i - 1];
        child->spareHandle[i] = parent->spareHandle[i - 1];
    }
    child->packetBuf = parent->spareBuf[3];
    child->packetHandle = parent->spareHandle[3];
    return 0;
}

extern "C" QX_API void unshiftContext(packetContext *child, packetContext *parent) {
    for (int i = 0; i < 3; i++) {
        parent->spareBuf[i] = child->spareBuf[i + 1];
        parent->spareHandle[i] = child->spareHandle[i + 1];
    }
    parent->spareBuf[3] = child->packetBuf;
    parent->spareHandle[3] = child->packetHandle;
}
