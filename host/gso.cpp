// Segmentation offload for super-frames. Every offset computed here is
// checked against the frame's end before it is read or written: the
// metadata comes from the kernel, the headers from the wire.
#include "gso.h"

#include <cstring>

static inline int rd16(const unsigned char *p) { return (p[0] << 8) | p[1]; }
static inline uint32_t rd32(const unsigned char *p) {
    return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3];
}
static inline void wr16(unsigned char *p, int v) {
    p[0] = (unsigned char)(v >> 8);
    p[1] = (unsigned char)v;
}
static inline void wr32(unsigned char *p, uint32_t v) {
    wr16(p, (int)(v >> 16));
    wr16(p + 2, (int)(v & 0xffff));
}

// One's-complement sum of big-endian 16-bit words, not yet folded.
static uint64_t sum16(const unsigned char *b, int n, uint64_t s) {
    int i = 0;
    for (; i + 1 < n; i += 2) s += (uint32_t)((b[i] << 8) | b[i + 1]);
    if (n & 1) s += (uint32_t)(b[n - 1] << 8);
    return s;
}
static uint16_t fold(uint64_t s) {
    while (s >> 16) s = (s & 0xffff) + (s >> 16);
    return (uint16_t)s;
}

static bool is_tag(int et) { return et == 0x8100 || et == 0x88a8; }

// Offset of the header after Ethernet and any VLAN tags, with its ethertype;
// -1 when the frame is too short.
static int after_tags(const unsigned char *f, int len, int &et) {
    if (len < 14) return -1;
    et = rd16(f + 12);
    int p = 14;
    while (is_tag(et)) {
        if (p + 4 > len) return -1;
        et = rd16(f + p + 2);
        p += 4;
    }
    return p;
}

static int tcp_hlen(const unsigned char *f, int len, int l4) {
    if (l4 + 20 > len) return -1;
    int h = (f[l4 + 12] >> 4) * 4;
    return h >= 20 && l4 + h <= len ? h : -1;
}

static bool is_tcp(const rxOffload &o) { return o.gsoType != VNET_GSO_UDP_L4; }

// The IP header at l3 is whole and ends at or before the transport header
// at l4: everything the segmenter reads and rewrites in it lies in front
// of l4.
static bool ip_fits(const unsigned char *f, int l3, int l4) {
    int ver = f[l3] >> 4;
    if (ver == 4) {
        int ihl = (f[l3] & 15) * 4;
        return ihl >= 20 && l3 + ihl <= l4;
    }
    return ver == 6 && l3 + 40 <= l4;
}

bool csum_finish(unsigned char *frame, int len, const virtio_net_hdr &vh, int shift) {
    if (!(vh.flags & VNET_F_NEEDS_CSUM)) return true;
    int start = vh.csum_start + shift, off = start + vh.csum_offset;
    if (start >= len || off + 2 > len) return false;
    uint16_t c = (uint16_t)~fold(sum16(frame + start, len - start, 0));
    if (c == 0 && vh.csum_offset == 6) c = 0xffff;  // UDP: 0 means "no checksum"
    wr16(frame + off, c);
    return true;
}

bool gso_rx(const unsigned char *frame, int len, const virtio_net_hdr &vh, int shift, rxOffload &o) {
    o.active = false;
    int type = vh.gso_type & ~VNET_GSO_ECN;
    if ((type != VNET_GSO_TCPV4 && type != VNET_GSO_TCPV6 && type != VNET_GSO_UDP_L4) || vh.gso_size == 0) return false;
    int et;
    int l3 = after_tags(frame, len, et);
    if (l3 < 0 || l3 + 20 > len) return false;
    bool v4 = et == 0x0800;
    if (!v4 && et != 0x86dd) return false;
    if ((type == VNET_GSO_TCPV4 && !v4) || (type == VNET_GSO_TCPV6 && v4)) return false;
    int l4;
    if (vh.flags & VNET_F_NEEDS_CSUM) l4 = vh.csum_start + shift;
    else l4 = v4 ? l3 + (frame[l3] & 15) * 4 : l3 + 40;
    if (l4 <= l3 || l4 + 8 > len || !ip_fits(frame, l3, l4)) return false;
    int proto = v4 ? frame[l3 + 9] : (l4 == l3 + 40 ? frame[l3 + 6] : -1);
    if (type == VNET_GSO_UDP_L4) {
        if (proto != -1 && proto != 17) return false;
    } else {
        if ((proto != -1 && proto != 6) || tcp_hlen(frame, len, l4) < 0) return false;
    }
    o.active = true;
    o.gsoType = (uint8_t)type;
    o.ecn = vh.gso_type & VNET_GSO_ECN;
    o.mss = vh.gso_size;
    o.l3FromEnd = len - l3;
    o.l4FromEnd = len - l4;
    o.ports = rd32(frame + l4);
    return true;
}

static int l4_hlen(const unsigned char *f, int len, int l4, const rxOffload &o) {
    return is_tcp(o) ? tcp_hlen(f, len, l4) : (l4 + 8 <= len ? 8 : -1);
}

int gso_seg_len(const unsigned char *frame, int len, const rxOffload &o) {
    int l4 = len - o.l4FromEnd;
    int th = l4_hlen(frame, len, l4, o);
    if (th < 0) return len;
    int seg = l4 + th + o.mss;
    return seg < len ? seg : len;
}

// The transport checksum over the pseudo-header of the IP header at l3
// and the bytes from l4 to the end (the field itself must be 0, or hold
// what should be summed with it).
static uint64_t pseudo(const unsigned char *f, int l3, int proto, int l4len) {
    bool v4 = (f[l3] >> 4) == 4;
    uint64_t s = v4 ? sum16(f + l3 + 12, 8, 0) : sum16(f + l3 + 8, 32, 0);
    return s + (uint32_t)proto + (uint32_t)l4len;
}

txForm gso_tx(const unsigned char *frame, int len, const rxOffload &o, virtio_net_hdr &vh, int &l3, int &l4) {
    if (!o.active) return TX_AS_IS;
    l3 = len - o.l3FromEnd;
    l4 = len - o.l4FromEnd;
    if (l3 < 14 || l4 <= l3 || o.l4FromEnd < 8) return TX_AS_IS;
    int ver = frame[l3] >> 4;
    if ((o.gsoType == VNET_GSO_TCPV4 && ver != 4) || (o.gsoType == VNET_GSO_TCPV6 && ver != 6) ||
        (ver != 4 && ver != 6) || rd32(frame + l4) != o.ports || !ip_fits(frame, l3, l4))
        return TX_AS_IS;  // some other frame the library built while processing it
    int th = l4_hlen(frame, len, l4, o);
    if (th < 0) return TX_AS_IS;
    int payload = len - l4 - th;
    int et;
    if (payload > o.mss && after_tags(frame, len, et) == l3 && (et == 0x0800 || et == 0x86dd)) {
        // The kernel segments: it wants the pseudo-header sum over the
        // whole transport length in the checksum field, made from the
        // addresses as they are now (NAT may have changed them).
        unsigned char *f = const_cast<unsigned char *>(frame);
        int csumOff = is_tcp(o) ? 16 : 6;
        wr16(f + l4 + csumOff, fold(pseudo(frame, l3, is_tcp(o) ? 6 : 17, len - l4)));
        vh.flags = VNET_F_NEEDS_CSUM;
        vh.gso_type = (uint8_t)(o.gsoType | o.ecn);
        vh.hdr_len = (uint16_t)(l4 + th);
        vh.gso_size = o.mss;
        vh.csum_start = (uint16_t)l4;
        vh.csum_offset = (uint16_t)csumOff;
        return TX_KERNEL_GSO;
    }
    // Inside an encapsulation, or small enough to be one segment: either
    // way the checksum is still the kernel's partial one and must be made
    // here.
    return TX_SOFTWARE;
}

int gso_segments(const unsigned char *frame, int len, int l4, const rxOffload &o, int &maxLen) {
    int th = l4_hlen(frame, len, l4, o);
    int payload = len - l4 - th;
    if (th < 0 || payload < 0) return 0;
    maxLen = l4 + th + (payload < o.mss ? payload : o.mss);
    return payload <= o.mss ? 1 : (payload + o.mss - 1) / o.mss;
}

enum hdrKind { K_END, K_ETH, K_MPLS, K_PPPOE, K_IP4, K_IP6, K_UDP, K_GRE };

static hdrKind by_ethertype(int et) {
    switch (et) {
        case 0x0800: return K_IP4;
        case 0x86dd: return K_IP6;
        case 0x8847:
        case 0x8848: return K_MPLS;
        case 0x8864: return K_PPPOE;
        case 0x6558: return K_ETH;
        default: return K_END;
    }
}

static hdrKind by_ipproto(int proto) {
    switch (proto) {
        case 4: return K_IP4;
        case 41: return K_IP6;
        case 17: return K_UDP;
        case 47: return K_GRE;
        case 137: return K_MPLS;
        case 143: return K_ETH;
        default: return K_END;
    }
}

static void ip4_csum(unsigned char *f, int p) {
    int ihl = (f[p] & 15) * 4;
    wr16(f + p + 10, 0);
    wr16(f + p + 10, (uint16_t)~fold(sum16(f + p, ihl, 0)));
}

// Shrink every length field of the encapsulation in front of the inner IP
// header (at l3) by delta. Walks only headers it knows; what lies beyond an
// unknown one carries no length we could fix. Returns the offset of an
// outer UDP header over IPv6 (its checksum is mandatory and covers the
// inner headers, so it is made last), or -1; ip6 gets that IPv6 header.
static int fix_outer(unsigned char *f, int l3, int delta, int &ip6) {
    int p = 0, udp6 = -1, lastIp = -1;
    hdrKind k = K_ETH;
    for (int guard = 0; guard < 32 && p < l3 && k != K_END; guard++) {
        switch (k) {
            case K_ETH: {
                int et;
                int q = after_tags(f + p, l3 - p, et);
                if (q < 0) return udp6;
                p += q;
                k = by_ethertype(et);
                break;
            }
            case K_MPLS:
                while (p + 4 <= l3) {
                    bool bottom = f[p + 2] & 1;
                    p += 4;
                    if (bottom) break;
                }
                if (p >= l3) return udp6;
                // After the stack: an IP packet, or an Ethernet pseudowire with
                // or without its control word (first nibble 0).
                if ((f[p] >> 4) == 4) k = K_IP4;
                else if ((f[p] >> 4) == 6) k = K_IP6;
                else {
                    if ((f[p] >> 4) == 0 && p + 4 + 14 <= l3 && by_ethertype(rd16(f + p + 16)) != K_END) p += 4;
                    k = K_ETH;
                }
                break;
            case K_PPPOE: {
                if (p + 8 > l3) return udp6;
                wr16(f + p + 4, rd16(f + p + 4) - delta);
                int proto = rd16(f + p + 6);
                p += 8;
                k = proto == 0x0021 ? K_IP4 : proto == 0x0057 ? K_IP6 : proto == 0x0281 ? K_MPLS : K_END;
                break;
            }
            case K_IP4: {
                if (p + 20 > l3) return udp6;
                int ihl = (f[p] & 15) * 4;
                if (ihl < 20 || p + ihl > l3) return udp6;
                wr16(f + p + 2, rd16(f + p + 2) - delta);
                ip4_csum(f, p);
                lastIp = p;
                k = by_ipproto(f[p + 9]);
                p += ihl;
                break;
            }
            case K_IP6: {
                if (p + 40 > l3) return udp6;
                wr16(f + p + 4, rd16(f + p + 4) - delta);
                lastIp = p;
                int nh = f[p + 6];
                p += 40;
                while ((nh == 0 || nh == 43 || nh == 60) && p + 8 <= l3) {
                    nh = f[p];
                    p += (f[p + 1] + 1) * 8;
                }
                k = by_ipproto(nh);
                break;
            }
            case K_UDP: {
                if (p + 8 > l3) return udp6;
                wr16(f + p + 4, rd16(f + p + 4) - delta);
                if (lastIp >= 0 && (f[lastIp] >> 4) == 4) wr16(f + p + 6, 0);  // optional over IPv4
                else if (udp6 < 0) {
                    udp6 = p;
                    ip6 = lastIp;
                }
                int dport = rd16(f + p + 2);
                p += 8;
                if (dport == 2152 && p + 8 <= l3) {  // GTP-U: length of what follows its 8 bytes
                    wr16(f + p + 2, rd16(f + p + 2) - delta);
                    p += (f[p] & 7) ? 12 : 8;
                    k = p < l3 && (f[p] >> 4) == 6 ? K_IP6 : K_IP4;
                } else if (dport == 4789) {  // VXLAN
                    p += 8;
                    k = K_ETH;
                } else {
                    k = K_END;
                }
                break;
            }
            case K_GRE: {
                if (p + 4 > l3) return udp6;
                int flags = rd16(f + p), proto = rd16(f + p + 2);
                p += 4 + ((flags & 0x8000) ? 4 : 0) + ((flags & 0x2000) ? 4 : 0) + ((flags & 0x1000) ? 4 : 0);
                k = by_ethertype(proto);
                break;
            }
            case K_END: break;
        }
    }
    return udp6;
}

int gso_segment(const unsigned char *frame, int len, int l3, int l4, const rxOffload &o, int i, unsigned char *out) {
    int th = l4_hlen(frame, len, l4, o);
    int hdr = l4 + th;
    int payload = len - hdr;
    int n = payload <= o.mss ? 1 : (payload + o.mss - 1) / o.mss;
    int off = i * o.mss;
    int chunk = payload - off < o.mss ? payload - off : o.mss;
    int seglen = hdr + chunk;
    memcpy(out, frame, hdr);
    memcpy(out + hdr, frame + hdr + off, chunk);
    int ip6 = -1;
    int udp6 = fix_outer(out, l3, len - seglen, ip6);
    if ((out[l3] >> 4) == 4) {
        wr16(out + l3 + 2, seglen - l3);
        wr16(out + l3 + 4, rd16(out + l3 + 4) + i);
        ip4_csum(out, l3);
    } else {
        wr16(out + l3 + 4, seglen - l3 - 40);
    }
    int csumOff;
    if (is_tcp(o)) {
        wr32(out + l4 + 4, rd32(out + l4 + 4) + (uint32_t)off);
        if (i != n - 1) out[l4 + 13] &= (unsigned char)~0x09;  // FIN and PSH on the last only
        if (i != 0) out[l4 + 13] &= (unsigned char)~0x80;      // CWR on the first only
        csumOff = 16;
    } else {
        wr16(out + l4 + 4, seglen - l4);
        csumOff = 6;
    }
    wr16(out + l4 + csumOff, 0);
    uint16_t c = (uint16_t)~fold(pseudo(out, l3, is_tcp(o) ? 6 : 17, seglen - l4) + sum16(out + l4, seglen - l4, 0));
    if (c == 0 && !is_tcp(o)) c = 0xffff;
    wr16(out + l4 + csumOff, c);
    if (udp6 >= 0 && ip6 >= 0) {
        wr16(out + udp6 + 6, 0);
        uint16_t u = (uint16_t)~fold(pseudo(out, ip6, 17, seglen - udp6) + sum16(out + udp6, seglen - udp6, 0));
        wr16(out + udp6 + 6, u == 0 ? 0xffff : u);
    }
    return seglen;
}
