// Incremental checksum updates of the forwarding path.
#pragma once

#include "base/bytes.h"

// One's-complement adjustment of the 16-bit checksum at b + off by delta
// (old minus new of the changed word), with one end-around carry. A
// negative delta borrows around: the arithmetic shift folds -1 into it.
inline void csum_adjust(unsigned char *b, int off, int delta) {
    int x = (int)get16(b, off) + delta;
    x = (x & 0xffff) + (x >> 16);
    put16(b, off, (uint32_t)x);
}

// Set the IPv4 TTL of the header at ip and adjust its header checksum: the
// TTL is the high byte of its 16-bit word, so the word changes by 256 per
// unit of TTL.
inline void ip4_set_ttl(unsigned char *b, int ip, int ttl) {
    int old = b[ip + 8];
    ttl &= 0xff;
    b[ip + 8] = (unsigned char)ttl;
    csum_adjust(b, ip + 10, (old - ttl) * 256);
}

// Lower the MSS option of the TCP header at tcp to mss when it is larger;
// nothing at or beyond end is read. Updates the TCP checksum.
void tcp_clamp_mss(unsigned char *b, int tcp, int end, int mss);
