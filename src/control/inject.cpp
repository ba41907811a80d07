// Frames the controller hands over inside a command line, sent out of a
// port ("packout") or to a neighbour ("neighout"), count times over.
#include <cstring>

#include "base/args.h"
#include "base/bytes.h"
#include "pipeline/frametext.h"
#include "routing/neighbours.h"

namespace {

// The 12 MAC bytes plus what a packet buffer holds after its head room.
const int kInjectMin = 12;
const int kInjectMax = 12 + QX_MAX_FRAME;

// Counters for injected frames that recirculate while no CPU port is
// registered: nothing reports them, but nothing may write through null.
ifaceStat_entry noStat;

// The decoded frame text; command thread only.
unsigned char scratch[QX_PACKET_BUF];

struct injectArgs {
    int count;
    int len;
    int target;  // port or neighbour id
};

// Reads the common tokens and prepares the context and the scratch frame.
// False when the frame length cannot be sent.
bool inject_prepare(packetContext *ctx, char **arg, injectArgs *a) {
    a->count = arg_int(arg[2]);
    a->len = arg_int(arg[3]);
    a->target = arg_int(arg[4]);
    if (a->len < kInjectMin || a->len > kInjectMax) return false;
    int cpu = cpuPort;
    ctx->stat = (cpu >= 0 && cpu < dataPorts && ifaceStat[cpu] != nullptr) ? ifaceStat[cpu] : &noStat;
    ctx->sgt = arg_int(arg[6]);
    ctx->hash = (uint32_t)arg_int(arg[7]);
    memset(scratch, 0, sizeof scratch);
    hex_bytes(arg[8], scratch, sizeof scratch);
    return true;
}

// Each repetition gets a fresh copy in a derived context, so the copies
// stay identical even when the host keeps a sent buffer.
template <class Send>
void inject_repeat(packetContext *ctx, const injectArgs &a, Send send) {
    int ethtyp = (int)get16(scratch, 12);
    for (int i = 0; i < a.count; i++) {
        packetContext child;
        memset(&child, 0, sizeof child);
        if (shiftContext(&child, ctx) != 0) return;
        memcpy(child.packetBuf + QX_HEADROOM, scratch + 12, a.len - 12);
        memcpy(child.headerBuf, scratch, 12);
        send(&child, QX_HEADROOM, a.len - 12, ethtyp);
        unshiftContext(&child, ctx);
    }
}

}  // namespace

QX_CMD(packout) {
    injectArgs a;
    if (!inject_prepare(ctx, arg, &a)) return 0;
    inject_repeat(ctx, a,
                  [&](packetContext *c, int pos, int size, int ethtyp) { send2subif(c, a.target, pos, size, ethtyp); });
    return 0;
}

QX_CMD(neighout) {
    injectArgs a;
    if (!inject_prepare(ctx, arg, &a)) return 0;
    neigh_entry *n = neigh_find(a.target);
    if (n == nullptr) return 0;
    inject_repeat(ctx, a,
                  [&](packetContext *c, int pos, int size, int ethtyp) { send2neigh(c, n, pos, size, ethtyp); });
    return 0;
}
