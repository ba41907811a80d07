// Checksum helpers and the TCP MSS clamp.
#include <cstring>

#include "base/checksum.h"
#include "quarx.h"

namespace {

int swap16(int v) { return ((v & 0xff) << 8) | ((v >> 8) & 0xff); }

}  // namespace

void tcp_clamp_mss(unsigned char *b, int tcp, int end, int mss) {
    if (tcp + 20 > end) return;
    int hlen = 4 * (b[tcp + 12] >> 4);
    if (hlen <= 20) return;
    int hend = tcp + hlen;
    if (hend > end) return;
    int at = -1;
    for (int p = tcp + 20; p < hend;) {
        int kind = b[p];
        if (kind == 0) break;
        if (kind == 1) {
            p++;
            continue;
        }
        if (p + 1 >= hend) break;
        int len = b[p + 1];
        if (len < 3) len = 2;
        // The value sits two bytes in whatever the option claims; the last
        // MSS option in the header wins.
        if (kind == 2 && p + 4 <= hend) at = p + 2;
        p += len;
    }
    if (at < 0) return;
    int old = (int)get16(b, at);
    if (old <= mss) return;
    put16(b, at, (uint32_t)mss);
    // Only the option value changed, so the header's sum before minus its
    // sum after is old - mss. The sum runs over 16-bit words counted from
    // the TCP header's start: a value at an odd offset (behind a single
    // NOP, say) straddles two of them and enters the sum byte-swapped.
    int d = old - mss;
    if (((at - tcp) & 1) != 0) d = swap16(old) - swap16(mss);
    csum_adjust(b, tcp + 16, d);
}

// The exported form cannot know the frame's end: it trusts the caller for
// a TCP header as long as its data offset says (at most 60 bytes).
extern "C" QX_API void adjustMss(unsigned char *buf, int tcp, int mss) { tcp_clamp_mss(buf, tcp, tcp + 60, mss); }

extern "C" QX_API int calcIPsum(unsigned char *buf, int pos, int len, int sum) {
    uint32_t s = (uint32_t)sum;
    int i = 0;
    for (; i + 1 < len; i += 2) {
        uint16_t w;
        memcpy(&w, buf + pos + i, 2);
        s += w;
    }
    if (i < len) s += buf[pos + i];
    s = (s & 0xffff) + (s >> 16);
    s = (s & 0xffff) + (s >> 16);
    return (int)s;
}
