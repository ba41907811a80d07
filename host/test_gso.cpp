// Super-frame segmentation: a TCP super-frame in every encapsulation the
// kernel cannot segment is cut into segments whose every length and
// checksum verifies and whose payloads add up to the original; frames the
// kernel can segment get the right metadata instead.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "gso.h"

namespace {

using bytes = std::vector<unsigned char>;

void put16(bytes &b, int v) {
    b.push_back((unsigned char)(v >> 8));
    b.push_back((unsigned char)v);
}
void put32(bytes &b, uint32_t v) {
    put16(b, (int)(v >> 16));
    put16(b, (int)(v & 0xffff));
}
int get16(const unsigned char *p) { return (p[0] << 8) | p[1]; }
uint32_t get32(const unsigned char *p) { return ((uint32_t)get16(p) << 16) | (uint32_t)get16(p + 2); }

uint32_t sum(const unsigned char *p, int n, uint32_t s = 0) {
    for (int i = 0; i + 1 < n; i += 2) s += (uint32_t)get16(p + i);
    if (n & 1) s += (uint32_t)p[n - 1] << 8;
    return s;
}
uint16_t fold(uint32_t s) {
    while (s >> 16) s = (s & 0xffff) + (s >> 16);
    return (uint16_t)s;
}

void eth(bytes &b, int type) {
    for (int i = 0; i < 12; i++) b.push_back((unsigned char)(0x20 + i));
    put16(b, type);
}
// IP headers with placeholder lengths: fixed up by finish().
void ip4(bytes &b, int proto) {
    put16(b, 0x4500);
    put16(b, 0);
    put16(b, 0x1234);
    put16(b, 0x4000);
    b.push_back(64);
    b.push_back((unsigned char)proto);
    put16(b, 0);
    put32(b, 0xc0000202);
    put32(b, 0xc6336402);
}
void ip6(bytes &b, int nh) {
    put32(b, 0x60000000);
    put16(b, 0);
    b.push_back((unsigned char)nh);
    b.push_back(64);
    for (int i = 0; i < 2; i++) {
        put32(b, 0x20010db8);
        put32(b, (uint32_t)i + 1);
        put32(b, 0);
        put32(b, 2);
    }
}

struct layer {
    char kind;  // '4' IPv4, '6' IPv6, 'u' UDP, 'p' PPPoE
    int at;
};

// Set every length field of the listed headers for a frame of its full
// size, and the IPv4 header checksums.
void finish(bytes &f, const std::vector<layer> &ls) {
    int len = (int)f.size();
    for (const layer &l : ls) {
        unsigned char *p = f.data() + l.at;
        if (l.kind == '4') {
            p[2] = (unsigned char)((len - l.at) >> 8), p[3] = (unsigned char)(len - l.at);
            p[10] = p[11] = 0;
            uint16_t c = (uint16_t)~fold(sum(p, 20));
            p[10] = (unsigned char)(c >> 8), p[11] = (unsigned char)c;
        } else if (l.kind == '6') {
            int pl = len - l.at - 40;
            p[4] = (unsigned char)(pl >> 8), p[5] = (unsigned char)pl;
        } else if (l.kind == 'u') {
            p[4] = (unsigned char)((len - l.at) >> 8), p[5] = (unsigned char)(len - l.at);
        } else if (l.kind == 'p') {
            int pl = len - l.at - 6;
            p[4] = (unsigned char)(pl >> 8), p[5] = (unsigned char)pl;
        }
    }
}

uint32_t pseudo(const unsigned char *ip, int proto, int l4len) {
    bool v4 = (ip[0] >> 4) == 4;
    return (v4 ? sum(ip + 12, 8) : sum(ip + 8, 32)) + (uint32_t)proto + (uint32_t)l4len;
}

const int kMss = 1000;
const int kPayload = 3 * kMss + 123;  // four segments, the last one short

// A TCP super-frame: outer headers from build, then the inner IP header
// (family v) and TCP with PSH|FIN|CWR|ACK set and a patterned payload.
struct superFrame {
    bytes f;
    int l3, l4;
    std::vector<layer> outer;
};

superFrame make(const std::function<void(bytes &, std::vector<layer> &)> &build, int v) {
    superFrame s;
    build(s.f, s.outer);
    s.l3 = (int)s.f.size();
    if (v == 4) ip4(s.f, 6);
    else ip6(s.f, 6);
    s.l4 = (int)s.f.size();
    put16(s.f, 40000);
    put16(s.f, 5201);
    put32(s.f, 0xfffff000);  // the sequence number wraps inside the frame
    put32(s.f, 77);
    put16(s.f, 0x5000 | 0x80 | 0x10 | 0x08 | 0x01);
    put16(s.f, 65535);
    put16(s.f, 0);  // checksum: the kernel's partial sum, here 0
    put16(s.f, 0);
    for (int i = 0; i < kPayload; i++) s.f.push_back((unsigned char)(i * 7 + i / 251));
    std::vector<layer> all = s.outer;
    all.push_back({(char)('0' + v), s.l3});
    finish(s.f, all);
    return s;
}

rxOffload offload(const superFrame &s, int v) {
    rxOffload o;
    o.active = true;
    o.gsoType = v == 4 ? VNET_GSO_TCPV4 : VNET_GSO_TCPV6;
    o.mss = kMss;
    int len = (int)s.f.size();
    o.l3FromEnd = len - s.l3;
    o.l4FromEnd = len - s.l4;
    o.ports = get32(s.f.data() + s.l4);
    return o;
}

struct encapCase {
    const char *name;
    int inner;
    std::function<void(bytes &, std::vector<layer> &)> build;
};

const encapCase kEncaps[] = {
    {"MPLS label stack, IPv4 inside", 4,
     [](bytes &b, std::vector<layer> &) {
         eth(b, 0x8847);
         put32(b, (100 << 12) | 64);
         put32(b, (200 << 12) | 0x100 | 64);
     }},
    {"PPPoE session, IPv6 inside", 6,
     [](bytes &b, std::vector<layer> &ls) {
         eth(b, 0x8864);
         ls.push_back({'p', (int)b.size()});
         put16(b, 0x1100);
         put16(b, 0x0042);
         put16(b, 0);
         put16(b, 0x0057);
     }},
    {"GRE over IPv4 behind a VLAN tag, IPv4 inside", 4,
     [](bytes &b, std::vector<layer> &ls) {
         eth(b, 0x8100);
         put16(b, 10);
         put16(b, 0x0800);
         ls.push_back({'4', (int)b.size()});
         ip4(b, 47);
         put16(b, 0x2000);  // with a key
         put16(b, 0x0800);
         put32(b, 99);
     }},
    {"VXLAN over IPv6 (the outer UDP checksum is mandatory), IPv4 inside", 4,
     [](bytes &b, std::vector<layer> &ls) {
         eth(b, 0x86dd);
         ls.push_back({'6', (int)b.size()});
         ip6(b, 17);
         ls.push_back({'u', (int)b.size()});
         put16(b, 50000);
         put16(b, 4789);
         put16(b, 0);
         put16(b, 0);
         put32(b, 0x08000000);
         put32(b, 0x00000100);
         eth(b, 0x0800);
     }},
};

// The outer headers of a segment must describe exactly the segment.
void expect_outer(const unsigned char *seg, int len, const std::vector<layer> &outer, const std::string &what) {
    for (const layer &l : outer) {
        const unsigned char *p = seg + l.at;
        if (l.kind == '4') {
            EXPECT_EQ(get16(p + 2), len - l.at) << what;
            EXPECT_EQ(fold(sum(p, 20)), 0xffff) << what << ": outer IPv4 checksum";
        } else if (l.kind == '6') {
            EXPECT_EQ(get16(p + 4), len - l.at - 40) << what;
        } else if (l.kind == 'u') {
            EXPECT_EQ(get16(p + 4), len - l.at) << what;
            const unsigned char *ip = seg + outer[0].at;  // the IPv6 header in front of it
            EXPECT_EQ(fold(pseudo(ip, 17, len - l.at) + sum(p, len - l.at)), 0xffff) << what << ": UDP checksum";
        } else if (l.kind == 'p') {
            EXPECT_EQ(get16(p + 4), len - l.at - 6) << what;
        }
    }
}

TEST(SoftwareSegmentation, EverySegmentVerifiesAndThePayloadAddsUp) {
    for (const encapCase &c : kEncaps) {
        superFrame s = make(c.build, c.inner);
        rxOffload o = offload(s, c.inner);
        int len = (int)s.f.size();
        virtio_net_hdr vh{};
        int l3 = -1, l4 = -1;
        ASSERT_EQ(gso_tx(s.f.data(), len, o, vh, l3, l4), TX_SOFTWARE) << c.name;
        EXPECT_EQ(l3, s.l3) << c.name;
        EXPECT_EQ(l4, s.l4) << c.name;
        int maxLen = 0;
        int n = gso_segments(s.f.data(), len, l4, o, maxLen);
        ASSERT_EQ(n, 4) << c.name;
        EXPECT_EQ(maxLen, s.l4 + 20 + kMss);
        bytes payload;
        for (int i = 0; i < n; i++) {
            std::string what = std::string(c.name) + ", segment " + std::to_string(i);
            bytes seg(maxLen + 64, 0xee);
            int sl = gso_segment(s.f.data(), len, l3, l4, o, i, seg.data());
            ASSERT_LE(sl, maxLen) << what;
            EXPECT_EQ(sl, s.l4 + 20 + (i < 3 ? kMss : 123)) << what;
            EXPECT_EQ(memcmp(seg.data(), s.f.data(), s.outer.empty() ? s.l3 : s.outer[0].at), 0) << what;
            expect_outer(seg.data(), sl, s.outer, what);
            const unsigned char *ip = seg.data() + l3, *tcp = seg.data() + l4;
            if (c.inner == 4) {
                EXPECT_EQ(get16(ip + 2), sl - l3) << what;
                EXPECT_EQ(get16(ip + 4), 0x1234 + i) << what << ": IPv4 id";
                EXPECT_EQ(fold(sum(ip, 20)), 0xffff) << what << ": inner IPv4 checksum";
            } else {
                EXPECT_EQ(get16(ip + 4), sl - l3 - 40) << what;
            }
            EXPECT_EQ(get32(tcp + 4), 0xfffff000u + (uint32_t)(i * kMss)) << what;
            int flags = tcp[13];
            EXPECT_EQ(flags & 0x10, 0x10) << what;
            EXPECT_EQ(flags & 0x09, i == n - 1 ? 0x09 : 0) << what << ": FIN and PSH on the last only";
            EXPECT_EQ(flags & 0x80, i == 0 ? 0x80 : 0) << what << ": CWR on the first only";
            EXPECT_EQ(fold(pseudo(ip, 6, sl - l4) + sum(tcp, sl - l4)), 0xffff) << what << ": TCP checksum";
            EXPECT_EQ(seg[sl], 0xee) << what << ": nothing written past the segment";
            payload.insert(payload.end(), seg.begin() + l4 + 20, seg.begin() + sl);
        }
        EXPECT_TRUE(payload == bytes(s.f.begin() + s.l4 + 20, s.f.end())) << c.name;
    }
}

TEST(KernelSegmentation, PlainFramesGetMetadataForTheirCurrentHeaders) {
    auto tagged = [](bytes &b, std::vector<layer> &) {
        eth(b, 0x8100);
        put16(b, 7);
        put16(b, 0x86dd);
    };
    superFrame s = make(tagged, 6);
    rxOffload o = offload(s, 6);
    o.ecn = VNET_GSO_ECN;
    int len = (int)s.f.size();
    virtio_net_hdr vh{};
    int l3, l4;
    ASSERT_EQ(gso_tx(s.f.data(), len, o, vh, l3, l4), TX_KERNEL_GSO);
    EXPECT_EQ(vh.flags, VNET_F_NEEDS_CSUM);
    EXPECT_EQ(vh.gso_type, VNET_GSO_TCPV6 | VNET_GSO_ECN);
    EXPECT_EQ(vh.gso_size, kMss);
    EXPECT_EQ(vh.csum_start, 18 + 40);
    EXPECT_EQ(vh.csum_offset, 16);
    EXPECT_EQ(vh.hdr_len, 18 + 40 + 20);
    // The checksum field holds the pseudo-header sum the kernel completes.
    EXPECT_EQ(get16(s.f.data() + s.l4 + 16), fold(pseudo(s.f.data() + s.l3, 6, len - s.l4)));

    // Another frame built while this one is processed (its ports differ)
    // leaves untouched; so does the super-frame when nothing is active.
    bytes other = s.f;
    other[s.l4] ^= 1;
    EXPECT_EQ(gso_tx(other.data(), len, o, vh, l3, l4), TX_AS_IS);
    rxOffload none;
    EXPECT_EQ(gso_tx(s.f.data(), len, none, vh, l3, l4), TX_AS_IS);
    // A frame that became short enough for one segment is one segment
    // with its checksum made here.
    bytes shortFrame(s.f.begin(), s.f.begin() + s.l4 + 20 + 500);
    int sl = (int)shortFrame.size();
    rxOffload os = offload(s, 6);
    os.l3FromEnd = sl - s.l3;
    os.l4FromEnd = sl - s.l4;
    EXPECT_EQ(gso_tx(shortFrame.data(), sl, os, vh, l3, l4), TX_SOFTWARE);
}

TEST(ReceivedOffload, MetadataIsCheckedAgainstTheFrame) {
    auto plain4 = [](bytes &b, std::vector<layer> &) { eth(b, 0x0800); };
    superFrame s = make(plain4, 4);
    int len = (int)s.f.size();
    virtio_net_hdr good{};
    good.flags = VNET_F_NEEDS_CSUM;
    good.gso_type = VNET_GSO_TCPV4;
    good.gso_size = kMss;
    good.csum_start = (uint16_t)s.l4;
    good.csum_offset = 16;
    rxOffload o;
    ASSERT_TRUE(gso_rx(s.f.data(), len, good, 0, o));
    EXPECT_EQ(o.l4FromEnd, len - s.l4);
    EXPECT_EQ(o.l3FromEnd, len - s.l3);
    EXPECT_EQ(o.mss, kMss);
    // The MTU holds it by its longest segment: headers and one segment size.
    EXPECT_EQ(gso_seg_len(s.f.data(), len, o), s.l4 + 20 + kMss);
    rxOffload big = o;
    big.mss = (uint16_t)kPayload;
    EXPECT_EQ(gso_seg_len(s.f.data(), len, big), len) << "one segment: the frame itself";

    struct {
        const char *why;
        std::function<void(virtio_net_hdr &)> spoil;
    } bad[] = {
        {"IPv6 segmentation on an IPv4 frame", [](virtio_net_hdr &v) { v.gso_type = VNET_GSO_TCPV6; }},
        {"a type we do not forward", [](virtio_net_hdr &v) { v.gso_type = VNET_GSO_UDP; }},
        {"segment size 0", [](virtio_net_hdr &v) { v.gso_size = 0; }},
        {"transport header past the end", [len](virtio_net_hdr &v) { v.csum_start = (uint16_t)(len - 4); }},
        {"transport header before the IP header", [](virtio_net_hdr &v) { v.csum_start = 10; }},
        {"transport header inside the IP header", [](virtio_net_hdr &v) { v.csum_start = 14 + 12; }},
    };
    for (auto &b : bad) {
        virtio_net_hdr vh = good;
        b.spoil(vh);
        EXPECT_FALSE(gso_rx(s.f.data(), len, vh, 0, o)) << b.why;
    }
    // A frame cut right after the IP header has no TCP header to segment.
    EXPECT_FALSE(gso_rx(s.f.data(), s.l4 + 10, good, 0, o));
    // A checksum the kernel left to us, pointing past the end, is refused.
    virtio_net_hdr cs{};
    cs.flags = VNET_F_NEEDS_CSUM;
    cs.csum_start = (uint16_t)s.l4;
    cs.csum_offset = 16;
    bytes small(s.f.begin(), s.f.begin() + s.l4 + 17);
    EXPECT_FALSE(csum_finish(small.data(), (int)small.size(), cs, 0));
    bytes whole = s.f;
    EXPECT_TRUE(csum_finish(whole.data(), len, cs, 0));
}

// Headers from the wire are untrusted even when the kernel vouches for the
// offload: random bytes behind plausible metadata must never make the
// segmenter read or write outside the frame and the room it announced
// (exactly sized buffers, so the sanitizer build sees every overrun).
TEST(SoftwareSegmentation, RandomHeadersStayInBounds) {
    uint32_t seed = 12345;
    auto rnd = [&seed]() {
        seed = seed * 1103515245u + 12345u;
        return seed >> 8;
    };
    int software = 0, kernel = 0;
    for (int round = 0; round < 3000; round++) {
        int len = 60 + (int)(rnd() % 9000);
        bytes f(len);
        for (auto &b : f) b = (unsigned char)rnd();
        // Often a real-looking start, so that the walks go deep.
        if (round % 2 == 0) {
            static const int types[] = {0x8847, 0x8864, 0x0800, 0x86dd, 0x8100};
            int t = types[rnd() % 5];
            f[12] = (unsigned char)(t >> 8), f[13] = (unsigned char)t;
        }
        rxOffload o;
        o.active = true;
        o.gsoType = (rnd() % 3 == 0) ? VNET_GSO_UDP_L4 : (rnd() % 2 ? VNET_GSO_TCPV4 : VNET_GSO_TCPV6);
        o.mss = (uint16_t)(1 + rnd() % 2000);
        int l3 = 14 + (int)(rnd() % (unsigned)(len - 14));
        if (round % 4 == 0) {  // plain Ethernet in front: the kernel's case
            l3 = 14;
            int t = o.gsoType == VNET_GSO_TCPV6 ? 0x86dd : 0x0800;
            f[12] = (unsigned char)(t >> 8), f[13] = (unsigned char)t;
        }
        int l4 = l3 + 1 + (int)(rnd() % 80);
        if (l4 >= len) continue;
        o.l3FromEnd = len - l3;
        o.l4FromEnd = len - l4;
        f[l3] = (unsigned char)((o.gsoType == VNET_GSO_TCPV6 ? 0x60 : 0x40) | (f[l3] & 15));
        o.ports = l4 + 4 <= len ? get32(f.data() + l4) : rnd();
        virtio_net_hdr vh{};
        int a3, a4;
        txForm form = gso_tx(f.data(), len, o, vh, a3, a4);
        if (form == TX_KERNEL_GSO) {
            kernel++;
            EXPECT_LE((int)vh.hdr_len, len);
            EXPECT_LT((int)vh.csum_start + (int)vh.csum_offset + 2, len + 1);
            continue;
        }
        if (form != TX_SOFTWARE) continue;
        software++;
        int maxLen = 0;
        int n = gso_segments(f.data(), len, a4, o, maxLen);
        ASSERT_LE(maxLen, len);
        for (int i = 0; i < n; i++) {
            bytes out(maxLen);
            int sl = gso_segment(f.data(), len, a3, a4, o, i, out.data());
            ASSERT_GT(sl, 0);
            ASSERT_LE(sl, maxLen);
        }
    }
    // The walk must really have been exercised.
    EXPECT_GT(software, 100);
    EXPECT_GT(kernel, 10);
}

}  // namespace
