// Neighbour encapsulations: the headers a tunnel, PPPoE session,
// pseudowire or label-stack neighbour puts in front of a payload before
// port egress. Everything is written in place into the head room; the
// payload is never read, moved or copied.
#include <cstring>

#include "base/wire.h"
#include "routing/neighbours.h"
#include "routing/outer.h"
#include "routing/protomap.h"
#include "routing/tunnel.h"
#include "runtime/drops.h"

namespace {

// The longest sequence written in front of the ethertype position: PPP
// with bridging header, L2TP, UDP and IPv6 headers and the ethertype.
constexpr int kEncapRoom = 2 + 10 + kUdpHdr + kIp6Hdr + 2;

// The PPP protocol number over the ethertype field at pos (a bridged
// Ethernet frame also gets the bridging header there, the number going in
// front of it). Returns the offset of the protocol field, -1 when the
// payload has no PPP number.
int ppp_push(unsigned char *b, int pos, int ethtyp) {
    int ppp = ppp_of_ethtyp(ethtyp);
    if (ppp < 0) return -1;
    if (ppp == kPppBridged) {
        put16(b, pos, kPppBridgeHdr);
        pos -= 2;
    }
    put16(b, pos, (uint32_t)ppp);
    return pos;
}

// PPPoE session header in front of the PPP field at ppp; returns the
// ethertype position (0x8864 written there).
int pppoe_push(unsigned char *b, int ppp, int size, int session) {
    int h = ppp - 6;
    b[h] = 0x11;   // version 1, type 1
    b[h + 1] = 0;  // code: session data
    put16(b, h + 2, (uint32_t)session & 0xffff);
    put16(b, h + 4, (uint32_t)pkt_left(ppp, size));
    put16(b, h - 2, kEthPppoeSess);
    return h - 2;
}

// Ethernet over MPLS toward the pseudowire's far end: the neighbour's MAC
// pair becomes the inner Ethernet header in front of the ethertype at pos,
// then the pseudowire label (bottom) and the transport label; the outer
// MAC pair is what port egress writes. No control word. Returns the
// ethertype position of the MPLS frame.
int pw_push(packetContext *ctx, neigh_entry *n, int pos) {
    unsigned char *b = ctx->packetBuf;
    memcpy(b + pos - 12, ctx->headerBuf, 12);
    put32(b, pos - 16, mpls_word(ld_rlx(n->dstPort), true, 255));
    put32(b, pos - 20, mpls_word(ld_rlx(n->srcPort), false, 255));
    put16(b, pos - 22, kEthMpls);
    memcpy(ctx->headerBuf, n->dmac2, 6);
    memcpy(ctx->headerBuf + 6, n->smac2, 6);
    return pos - 22;
}

// Up to ten labels, label 1 nearest the payload. Over an MPLS payload no
// pushed entry is the bottom of the stack.
int labels_push(unsigned char *b, neigh_entry *n, int pos, int count, int ethtyp) {
    int32_t labels[10];
    labels[0] = ld_rlx(n->dstPort);
    labels[1] = ld_rlx(n->srcPort);
    for (int i = 0; i < 4; i++) {
        labels[2 + i] = (int32_t)ld_rlx(n->srcAddr[i]);
        labels[6 + i] = (int32_t)ld_rlx(n->dstAddr[i]);
    }
    if (count > 10) count = 10;
    int start = pos + 2;
    for (int i = 0; i < count; i++) {
        start -= 4;
        put32(b, start, mpls_word(labels[i], i == 0 && ethtyp != kEthMpls, 255));
    }
    put16(b, start - 2, kEthMpls);
    return start - 2;
}

// The IP tunnel types: their headers up to (not including) the outer IP
// header. Returns the start of what is built and sets *proto to the outer
// IP protocol; -1 when the payload cannot be carried.
int tunnel_inner(unsigned char *b, neigh_entry *n, int cmd, int pos, int size, int ethtyp, int *proto) {
    int sport = ld_rlx(n->srcPort);
    int dport = ld_rlx(n->dstPort);
    uint32_t inst = (uint32_t)ld_rlx(n->instance);
    switch (cmd) {
        case kNeighGre:  // GRE: flags and version 0; the ethertype field is its protocol type
            put16(b, pos - 2, 0);
            *proto = kProtoGre;
            return pos - 2;
        case kNeighL2tp: {  // L2TP v2 data with an offset field of 0, PPP address and control
            int ppp = ppp_push(b, pos, ethtyp);
            if (ppp < 0) return -1;
            int h = ppp - 10;
            put16(b, h, 0x0202);    // offset-size present, version 2
            put32(b, h + 2, inst);  // tunnel id, session id
            put16(b, h + 6, 0);
            put16(b, h + 8, 0xff03);
            *proto = kProtoUdp;
            return udp_push(b, h, size, sport, dport);
        }
        case kNeighIpip:  // IP-in-IP: the payload follows the outer header directly
            *proto = ipproto_of_ethtyp(ethtyp);
            return *proto < 0 ? -1 : pos + 2;
        case kNeighAmt:  // AMT multicast data: message type, reserved 0
            b[pos] = kAmtMcastData;
            b[pos + 1] = 0;
            *proto = kProtoUdp;
            return udp_push(b, pos, size, sport, dport);
        case kNeighGtp: {  // GTP-U G-PDU without optional fields; its TEID covers the ethertype
            int h = pos - 6;
            b[h] = 0x30;      // version 1, protocol type GTP
            b[h + 1] = 0xff;  // G-PDU
            put16(b, h + 2, (uint32_t)pkt_left(pos + 2, size));
            put32(b, h + 4, inst);
            *proto = kProtoUdp;
            return udp_push(b, h, size, sport, dport);
        }
        case kNeighL2tp3: {  // L2TPv3 over IP: session id, then PPP
            int ppp = ppp_push(b, pos, ethtyp);
            if (ppp < 0) return -1;
            put32(b, ppp - 4, inst);
            *proto = kProtoL2tp3;
            return ppp - 4;
        }
        case kNeighTmux: {  // TMux: length, protocol, XOR check over the ethertype field and in front
            int ip = ipproto_of_ethtyp(ethtyp);
            if (ip < 0) return -1;
            int h = pos - 2;
            put16(b, h, (uint32_t)pkt_left(h, size));
            b[h + 2] = (unsigned char)ip;
            b[h + 3] = (unsigned char)(b[h] ^ b[h + 1] ^ b[h + 2]);
            *proto = kProtoTmux;
            return h;
        }
        default: return -1;
    }
}

// What a trace calls each kind.
const char *encap_name(int kind) {
    switch (kind) {
        case kNeighPppoe: return "pppoe";
        case kNeighGre: return "gre";
        case kNeighL2tp: return "l2tp";
        case kNeighIpip: return "ipip";
        case kNeighAmt: return "amt";
        case kNeighGtp: return "gtp";
        case kNeighL2tp3: return "l2tp3";
        case kNeighTmux: return "tmux";
        case kNeighPw: return "pseudowire";
        case kNeighLabels: return "labels";
        case kNeighPppoePw: return "pppoe-pseudowire";
        default: return "?";
    }
}

}  // namespace

void neigh_encap(packetContext *ctx, neigh_entry *n, int pos, int size, int ethtyp) {
    // Callers keep the ethertype inside the frame with the head room in
    // front; anything else would write outside the buffer.
    if (pos < kEncapRoom || pos > QX_HEADROOM + size - 2) {
        drops_egress(ctx, DR_EGRESS_ROOM);
        return;
    }
    unsigned char *b = ctx->packetBuf;
    int cmd = ld_rlx(n->cmd);
    int port = ld_rlx(n->port);
    QX_TRACE(trace_encap(encap_name(cmd), n->id));
    switch (cmd) {
        case kNeighPppoe:
        case kNeighPppoePw: {
            int ppp = ppp_push(b, pos, ethtyp);
            if (ppp < 0) {
                drops_egress(ctx, DR_NO_ENCAP);
                return;
            }
            pos = pppoe_push(b, ppp, size, ld_rlx(n->instance));
            ethtyp = kEthPppoeSess;
            if (cmd == kNeighPppoePw) {
                pos = pw_push(ctx, n, pos);
                ethtyp = kEthMpls;
            }
            break;
        }
        case kNeighPw:
            pos = pw_push(ctx, n, pos);
            ethtyp = kEthMpls;
            break;
        case kNeighLabels: {
            int count = ld_rlx(n->instance);
            if (count <= 0) break;
            pos = labels_push(b, n, pos, count, ethtyp);
            ethtyp = kEthMpls;
            break;
        }
        default: {
            int proto = 0;
            int start = tunnel_inner(b, n, cmd, pos, size, ethtyp, &proto);
            if (start < 0) {
                drops_egress(ctx, DR_NO_ENCAP);
                return;
            }
            uint32_t src[4], dst[4];
            addr_load(src, n->srcAddr, 4);
            addr_load(dst, n->dstAddr, 4);
            pos = outer_push(b, start, size, ld_rlx(n->ipver), proto, src, dst, &ethtyp);
            break;
        }
    }
    send2subif(ctx, port, pos, size, ethtyp);
}
