// Headers that tunnels write into the head room in front of a packet.
//
// Every builder takes start, the offset of the first byte already built
// (the payload, or the innermost tunnel header), writes its header right in
// front of it and returns the new start. Lengths run from a header to the
// frame's end at 512 + size. All fields are big-endian.
#pragma once

#include <cstdint>

#include "base/atomics.h"
#include "base/bytes.h"
#include "base/wire.h"
#include "pipeline/pipeline.h"

inline constexpr int kIp4Hdr = 20;
inline constexpr int kIp6Hdr = 40;
inline constexpr int kUdpHdr = 8;
inline constexpr int kOuterTtl = 255;

// An address of a record the command thread may be rewriting: each word is
// read once, whole.
inline void addr_load(uint32_t *out, uint32_t *rec, int words) {
    for (int i = 0; i < words; i++) out[i] = ld_rlx(rec[i]);
}

// One's complement of the one's-complement sum of an IPv4 header's ten
// words, the checksum word itself taken as 0.
inline uint32_t ip4_header_sum(const unsigned char *h) {
    uint32_t s = 0;
    for (int i = 0; i < kIp4Hdr; i += 2)
        if (i != 10) s += get16(h, i);
    while (s >> 16) s = (s & 0xffff) + (s >> 16);
    return ~s & 0xffff;
}

// IPv4, no options, identification 0, no flags (don't-fragment stays clear).
inline int ip4_push(unsigned char *b, int start, int size, int proto, uint32_t src, uint32_t dst) {
    int h = start - kIp4Hdr;
    b[h] = 0x45;
    b[h + 1] = 0;
    put16(b, h + 2, (uint32_t)pkt_left(h, size));
    put32(b, h + 4, 0);
    b[h + 8] = kOuterTtl;
    b[h + 9] = (unsigned char)proto;
    put32(b, h + 12, src);
    put32(b, h + 16, dst);
    put16(b, h + 10, ip4_header_sum(b + h));
    return h;
}

// IPv6: traffic class and flow label 0, no extension headers.
inline int ip6_push(unsigned char *b, int start, int size, int proto, const uint32_t *src, const uint32_t *dst) {
    int h = start - kIp6Hdr;
    put32(b, h, 0x60000000);
    put16(b, h + 4, (uint32_t)pkt_left(start, size));
    b[h + 6] = (unsigned char)proto;
    b[h + 7] = kOuterTtl;
    for (int i = 0; i < 4; i++) {
        put32(b, h + 8 + 4 * i, src[i]);
        put32(b, h + 24 + 4 * i, dst[i]);
    }
    return h;
}

// The outer header of a tunnel record's family (ipver 1 is IPv4, anything
// else IPv6) and its ethertype in front of it; returns the ethertype
// position and sets *ethtyp.
inline int outer_push(unsigned char *b, int start, int size, int ipver, int proto, const uint32_t *src,
                      const uint32_t *dst, int *ethtyp) {
    if (ipver == 1) {
        start = ip4_push(b, start, size, proto, src[0], dst[0]);
        *ethtyp = kEthIpv4;
    } else {
        start = ip6_push(b, start, size, proto, src, dst);
        *ethtyp = kEthIpv6;
    }
    put16(b, start - 2, (uint32_t)*ethtyp);
    return start - 2;
}

// UDP with checksum 0: tunnels do not compute it, over IPv6 neither.
inline int udp_push(unsigned char *b, int start, int size, int sport, int dport) {
    int h = start - kUdpHdr;
    put16(b, h, (uint32_t)sport & 0xffff);
    put16(b, h + 2, (uint32_t)dport & 0xffff);
    put16(b, h + 4, (uint32_t)pkt_left(h, size));
    put16(b, h + 6, 0);
    return h;
}
