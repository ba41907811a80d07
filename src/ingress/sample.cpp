// The sampled copy of a routed packet, and the settings of a port without
// a record.
#include <cstring>

#include "ingress/forward_impl.h"
#include "runtime/counters.h"

port2vrf_entry route_noPort = {};

namespace {

// In front of the IP header: the port header, the received MAC pair and
// the ethertype.
constexpr int kSampleHdr = 4 + 12 + 2;
// The port header's top bit: a sample, not a punt.
constexpr uint32_t kSampleBit = 0x80000000u;

}  // namespace

int route_sample(packetContext *ctx, pktState *ps, int ip, int ethtyp) {
    // The copy needs what a derived context would need: spare slot 3 held,
    // slot 4 held or obtainable. Without them the packet itself is dropped.
    if (ctx->spareBuf[2] == nullptr) return pkt_dropWhy(DR_NO_BUFFER);
    if (ctx->spareBuf[3] == nullptr &&
        allocPack(&ctx->spareHandle[3], &ctx->spareBuf[3], QX_PACKET_BUF, ctx->hostContext) != 0)
        return pkt_dropWhy(DR_NO_BUFFER);
    int cpu = cpuPort;
    if (cpu < 0 || cpu >= dataPorts) return PKT_DONE;
    int start = ip - kSampleHdr;
    if (start < 0) return pkt_dropWhy(DR_EGRESS_ROOM);
    unsigned char *src = ctx->packetBuf;
    unsigned char *dst = ctx->spareBuf[3];
    int end = QX_HEADROOM + ps->size;
    // Port header marked as a sample, the MAC pair as received, the
    // family's ethertype, the packet as it is now.
    put32(dst, start, (uint32_t)ps->port | kSampleBit);
    memcpy(dst + start + 4, src + QX_HEADROOM, 12);
    put16(dst, start + 16, (uint32_t)ethtyp);
    memcpy(dst + ip, src + ip, end - ip);
    host_send(&ctx->spareBuf[3], &ctx->spareHandle[3], cpu, start, ps->size);
    return PKT_CONT;
}
