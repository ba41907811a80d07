// Port egress: the only way a frame leaves. The logical port is resolved
// step by step (egress policy, VLAN tags, bundle member or hairpin) while
// headers go into the head room in front of the frame; then the MAC pair of
// headerBuf is written, the frame counted and handed to the host.
//
// A frame that cannot leave is counted under its reason on the port it was
// received on (drops_egress); the port's drop counters stay those of
// ingress.
#include <cstring>

#include "base/atomics.h"
#include "base/bytes.h"
#include "base/wire.h"
#include "pipeline/ports.h"
#include "pipeline/steps.h"
#include "runtime/counters.h"

int egress_policy(packetContext *ctx, port2vrf_entry *rec, int *pos, int size, int *ethtyp) {
    int rate = ld_rlx(rec->rateout);
    // Charged from the ethertype on: MACs, tags and headers added further
    // down the way are not part of the port's own traffic.
    if (rate != 0 && !policer_take(0, kMeterPortOut, rate, pkt_left(*pos, size))) return pkt_dropWhy(DR_EGRESS_POLICER);
    if (ld_rlx(rec->sgtTag) == 0) return PKT_CONT;
    unsigned char *buf = ctx->packetBuf;
    int p = *pos - 8;
    put16(buf, p, kEthSgt);
    put8(buf, p + 2, 1);        // version
    put8(buf, p + 3, 1);        // length
    put16(buf, p + 4, 0x0001);  // option type
    put16(buf, p + 6, (uint32_t)ctx->sgt & 0xffff);
    *pos = p;
    *ethtyp = kEthSgt;
    return PKT_CONT;
}

int egress_policyOf(packetContext *ctx, int port, int *pos, int size, int *ethtyp) {
    // Frames from the controller carry no tag and are never policed.
    if (ctx->sgt < 0) return PKT_CONT;
    port2vrf_entry *rec = port_record(port);
    if (rec == nullptr) return PKT_CONT;
    return egress_policy(ctx, rec, pos, size, ethtyp);
}

int egress_steps(packetContext *ctx, portView v, int *port, int *pos, int size, int *ethtyp, const unsigned char *mac) {
    // The port's own record came down with the frame.
    if (v.rec != nullptr && ctx->sgt >= 0) QX_STEP(egress_policy(ctx, v.rec, pos, size, ethtyp));
    if (v.feat & kFtVlanOut) QX_STEP(vlan_step(ctx, port, pos, size, ethtyp));
    if (v.feat & (kFtVlanOut | kFtBundle)) QX_STEP(bundle_step(ctx, port, pos, size, ethtyp, mac));
    return PKT_CONT;
}

void subif_slow(packetContext *ctx, int port, int pos, int size, int ethtyp, const egressWay *w) {
    portView v = w->v;
    const unsigned char *mac = w->mac;
    if (w->nb != nullptr) QX_TRACE(trace_neigh(w->nb));
    if (!egress_room(pos, size)) {
        drops_egress(ctx, DR_EGRESS_ROOM);
        return;
    }
    if (v.feat & (kFtEgressPolicy | kFtVlanOut | kFtBundle)) {
        int r = egress_steps(ctx, v, &port, &pos, size, &ethtyp, mac);
        if (r != PKT_CONT) {
            egress_done(ctx, r);
            return;
        }
    }
    int start = pos - 12;
    mac_put(ctx->packetBuf + start, mac);
    port_transmit(ctx, port, start, size);
}

extern "C" QX_API int macsec_apply(packetContext *ctx, int port, int *pos, int size, int *ethtyp) {
    int v = egress_policyOf(ctx, port, pos, size, ethtyp);
    if (v == PKT_CONT) return 0;
    egress_done(ctx, v);
    return 1;
}

extern "C" QX_API void send2subif(packetContext *ctx, int port, int pos, int size, int ethtyp) {
    subif_out(ctx, port, pos, size, ethtyp);
}

// Flow hash of a raw frame for hosts that spread frames over threads. The
// host passes a frame long enough for the headers named here (at most 66
// bytes are read).
extern "C" QX_API int hashDataPacket(unsigned char *frame) {
    uint32_t h = get32(frame, 0) ^ get32(frame, 4) ^ get32(frame, 8);
    uint32_t t = get16(frame, 12);
    int p = 14;
    if (t == kEthVlan) {
        h ^= get16(frame, 14) & 0xfff;
        t = get16(frame, 16);
        p = 18;
    }
    if (t == kEthSgt) {
        t = get16(frame, p + 6);
        p += 8;
    }
    switch (t) {
        case kEthIpv4: h ^= get32(frame, p + 12) ^ get32(frame, p + 16); break;
        case kEthIpv6:
            for (int i = 8; i < 40; i += 4) h ^= get32(frame, p + i);
            break;
        case kEthMpls: h ^= get32(frame, p) >> 12; break;
        case kEthPppoeSess: h ^= get16(frame, p + 2); break;
        default: break;
    }
    uint32_t x = (h >> 16) ^ (h & 0xffff);
    return (int)((x & 0xff) ^ (x >> 8));
}
