// The two IP families, once: how a header is parsed (strictly for routing,
// by its lengths only for bridged IP), the packet key and flow hash built
// from it, and the names of each family's port settings, lists and
// records. Routing (forward_impl.h), bridging (bridge.cpp) and the access
// lists (acl.h, as aclFam) read the same traits.
#pragma once

#include <cstdint>
#include <cstring>

#include "base/args.h"
#include "base/bytes.h"
#include "base/wire.h"
#include "pipeline/ipinfo.h"
#include "pipeline/ports.h"
#include "pipeline/steps.h"
#include "routing/vrf.h"

// Transport ports of the packet key: TCP and UDP ports, the ICMP
// identifier twice, else 0. False when the packet ends before them; the
// family's key accepts that only for a later fragment, whose last piece
// may be shorter than any transport header (its ports stay 0).
inline bool l4_ports(const unsigned char *b, int end, int proto, int l4, int32_t *sp, int32_t *dp) {
    if (proto == kProtoTcp || proto == kProtoUdp) {
        if (l4 + 4 > end) return false;
        *sp = (int32_t)get16(b, l4);
        *dp = (int32_t)get16(b, l4 + 2);
    } else if (proto == kProtoIcmp || proto == kProtoIcmp6) {
        if (l4 + 6 > end) return false;
        *sp = *dp = (int32_t)get16(b, l4 + 4);
    } else {
        *sp = *dp = 0;
    }
    return true;
}

// The exclusive or of the two ports l4_ports reads from the transport
// header at t, room bytes before the packet's end: 0 where it reads none
// or they are cut short. An ICMP identifier stands in both and cancels
// out, so only TCP and UDP are read.
[[gnu::always_inline]] inline uint32_t l4_portsXor(const unsigned char *t, int room, int proto) {
    // TCP or UDP, as one test of a bit
    constexpr uint32_t kPorted = 1u << kProtoTcp | 1u << kProtoUdp;
    static_assert(kProtoTcp < 32 && kProtoUdp < 32, "a bit of a 32-bit mask each");
    if ((unsigned)proto >= 32 || !((kPorted >> proto) & 1) || room < 4) return 0;
    return get16(t, 0) ^ get16(t, 2);
}

// What both families share of the packet key: protocol and ports, after
// the addresses the family fills. Strict (routing): false when the ports
// are cut short, which only a later fragment may be (its ports stay 0).
// Bridged IP is not strict: such ports just stay 0.
template <class I>
inline bool key_ports(const unsigned char *b, int end, I &ip, bool strict) {
    auto &k = ip.key;
    ip.keyFull = 0;
    k.proto = ip.proto;
    k.srcPort = k.dstPort = 0;
    if (!strict) {
        if (!ip.later) l4_ports(b, end, ip.proto, ip.l4, &k.srcPort, &k.dstPort);
        return true;
    }
    return l4_ports(b, end, ip.proto, ip.l4, &k.srcPort, &k.dstPort) || ip.later;
}

// The IP length a size limit (PMTUD) judges. A super-frame leaves as
// segments of gsoSize payload bytes each behind copies of its headers, so
// its largest segment is what must fit; any other packet is judged by its
// own length. A transport header that cannot be read (cut short, a later
// fragment) leaves the whole length.
template <class I>
inline int ip_judged_len(const unsigned char *b, const I &ip, int gsoSize) {
    if (__builtin_expect(gsoSize <= 0, 1) || ip.later) return ip.len;
    int end = ip.ip + ip.len, th;
    if (ip.proto == kProtoTcp) {
        if (ip.l4 + 20 > end) return ip.len;
        th = 4 * (b[ip.l4 + 12] >> 4);
    } else if (ip.proto == kProtoUdp) {
        th = 8;
    } else {
        return ip.len;
    }
    int seg = ip.l4 - ip.ip + th + gsoSize;
    return seg < ip.len ? seg : ip.len;
}

// The port settings, lists and records of family n, by their names.
#define QX_FAM_SETTINGS(n)                                                                 \
    static constexpr int32_t port2vrf_entry::*pmtudIn = &port2vrf_entry::pmtud##n##in;     \
    static constexpr int32_t port2vrf_entry::*pmtudOut = &port2vrf_entry::pmtud##n##out;   \
    static constexpr int32_t port2vrf_entry::*tcpmssIn = &port2vrf_entry::tcpmss##n##in;   \
    static constexpr int32_t port2vrf_entry::*tcpmssOut = &port2vrf_entry::tcpmss##n##out; \
    static constexpr int32_t port2vrf_entry::*ttlsetIn = &port2vrf_entry::ttlset##n##in;   \
    static constexpr int32_t port2vrf_entry::*ttlsetOut = &port2vrf_entry::ttlset##n##out; \
    static constexpr int32_t port2vrf_entry::*verify = &port2vrf_entry::verify##n;         \
    static constexpr int32_t port2vrf_entry::*flowdis = &port2vrf_entry::flowdis##n;       \
    static constexpr int32_t port2vrf_entry::*mplsttl = &port2vrf_entry::mplsttl##n;       \
    static constexpr table_head port2vrf_entry::*inacl = &port2vrf_entry::inacl##n;        \
    static constexpr table_head port2vrf_entry::*outacl = &port2vrf_entry::outacl##n;      \
    static constexpr table_head port2vrf_entry::*inqos = &port2vrf_entry::inqos##n;        \
    static constexpr table_head port2vrf_entry::*outqos = &port2vrf_entry::outqos##n;      \
    static constexpr table_head port2vrf_entry::*insp = &port2vrf_entry::insp##n;          \
    static vrf2rib_entry *vrf_find(int id) { return vrf##n##_find(id); }                   \
    static vrf2rib_entry *vrf_init(int id) { return vrf##n##_init(id); }                   \
    static void addr(const char *tok, uint32_t *out) { arg_ip##n(tok, out); }

struct ip4Fam {
    using info = ip4Info;
    using key = acl4_entry;
    using route = route4_entry;
    using sess = insp4_entry;
    using nat = nat4_entry;
    static constexpr int family = 4;
    static constexpr int addrWords = 1;
    static constexpr int ethtyp = kEthIpv4;
    static constexpr int ctlProto = 46;  // RSVP goes to the controller
    static constexpr int shift = kFtShift4;
    static constexpr policerDir flowMeter = kMeterFlow4;
    QX_FAM_SETTINGS(4)

    // Header length and total length against the frame; strict also wants
    // version 4 and a total length that holds the header (else the
    // transport header would lie past the packet's end). A bridge passes
    // what it does not route.
    static bool header(const unsigned char *b, int end, ip4Info &ip, bool strict) {
        int p = ip.ip;
        if (p + 20 > end) return false;
        // The header's fields by their offsets from one pointer: one
        // address computation instead of one per field.
        const unsigned char *h = b + p;
        if (strict && (h[0] >> 4) != 4) return false;
        int hlen = 4 * (h[0] & 0x0f);
        if (hlen < 20) return false;
        int len = (int)get16(h, 2);
        if ((strict && len < hlen) || len > end - p) return false;
        ip.len = len;
        ip.l4 = p + hlen;
        ip.proto = h[9];
        // More-fragments or any offset bit; don't-fragment does not count.
        // Tested as the bytes stand, against masks in the frame's order.
        uint16_t fo;
        memcpy(&fo, h + 6, 2);
        ip.frag = (fo & be_swap16(0x3fff)) != 0;
        ip.later = (fo & be_swap16(0x1fff)) != 0;
        return true;
    }

    // What forwarding reads of the key: addresses, protocol and ports.
    static bool key_fast(const unsigned char *b, int end, ip4Info &ip, bool strict) {
        acl4_entry &k = ip.key;
        k.srcAddr = get32(b, ip.ip + 12);
        k.dstAddr = get32(b, ip.ip + 16);
        return key_ports(b, end, ip, strict);
    }

    // The source address of the packet key: the fast key has it already.
    static void src_addr(const unsigned char *, const ip4Info &, const acl4_entry &fast, acl4_entry &k) {
        k.srcAddr = fast.srcAddr;
    }

    // An ICMP identifier is in both ports and cancels out.
    static uint32_t hash(const unsigned char *, const ip4Info &ip) {
        const acl4_entry &k = ip.key;
        return k.srcAddr ^ k.dstAddr ^ (uint32_t)k.proto ^ (uint32_t)k.srcPort ^ (uint32_t)k.dstPort;
    }

    // The flow hash of bridged IP straight from the header parsed not
    // strictly: what hash() gives of the key key_fast builds from it, with
    // ports 0 in a later fragment or past end (the packet's end), without
    // filling the key.
    static uint32_t flow_hash(const unsigned char *b, const ip4Info &ip, int end) {
        const unsigned char *a = b + ip.ip;
        uint32_t h = get32(a, 12) ^ get32(a, 16) ^ (uint32_t)ip.proto;
        int hlen = ip.l4 - ip.ip;
        return ip.later ? h : h ^ l4_portsXor(a + hlen, end - ip.l4, ip.proto);
    }

    // Type of service and identification, the fields only lists match on.
    static void tos_flow(const unsigned char *b, acl4_entry &k, int p) {
        k.tos = b[p + 1];
        k.flow = (int32_t)get16(b, p + 4);
    }
};

struct ip6Fam {
    using info = ip6Info;
    using key = acl6_entry;
    using route = route6_entry;
    using sess = insp6_entry;
    using nat = nat6_entry;
    static constexpr int family = 6;
    static constexpr int addrWords = 4;
    static constexpr int ethtyp = kEthIpv6;
    static constexpr int ctlProto = 0;  // hop-by-hop options go to the controller
    static constexpr int shift = kFtShift6;
    static constexpr policerDir flowMeter = kMeterFlow6;
    QX_FAM_SETTINGS(6)

    // Only a fragment header is looked through; any other extension
    // header is the packet's protocol. Strict also wants version 6 and
    // a fragment header that fits; bridged IP with a cut fragment header
    // keeps it as its protocol.
    static bool header(const unsigned char *b, int end, ip6Info &ip, bool strict) {
        int p = ip.ip;
        if (p + 40 > end) return false;
        if (strict && (b[p] >> 4) != 6) return false;
        int len = (int)get16(b, p + 4) + 40;
        if (p + len > end) return false;
        ip.len = len;
        ip.proto = b[p + 6];
        ip.l4 = p + 40;
        ip.frag = 0;
        ip.later = 0;
        if (ip.proto == 44) {
            ip.frag = 1;
            if (len < 48) return !strict;
            ip.proto = b[p + 40];
            ip.l4 = p + 48;
            ip.later = (get16(b, p + 42) & 0xfff8) != 0;
        }
        return true;
    }

    // What forwarding reads of the key: the destination, protocol and
    // ports; the source waits for the key to be completed (src_addr).
    static bool key_fast(const unsigned char *b, int end, ip6Info &ip, bool strict) {
        acl6_entry &k = ip.key;
#pragma GCC unroll 4
        for (int i = 0; i < 4; i++) k.dstAddr[i] = get32(b, ip.ip + 24 + 4 * i);
        return key_ports(b, end, ip, strict);
    }

    // The source address of the packet key, from the header (nothing has
    // rewritten it before the key is completed).
    static void src_addr(const unsigned char *b, const ip6Info &ip, const acl6_entry &, acl6_entry &k) {
        for (int i = 0; i < 4; i++) k.srcAddr[i] = get32(b, ip.ip + 8 + 4 * i);
    }

    // Both addresses of the header at p, each word folded as it stands in
    // the frame and the result swapped once: the byte order of an
    // exclusive or is that of its words.
    static uint32_t addrs_xor(const unsigned char *b, int p) {
        uint32_t x = 0;
        for (int i = 0; i < 8; i++) {
            uint32_t w;
            memcpy(&w, b + p + 8 + 4 * i, 4);
            x ^= w;
        }
        return be_swap32(x);
    }

    // Both addresses, protocol and ports; the flow label stays out.
    static uint32_t hash(const unsigned char *b, const ip6Info &ip) {
        const acl6_entry &k = ip.key;
        return addrs_xor(b, ip.ip) ^ (uint32_t)k.proto ^ (uint32_t)k.srcPort ^ (uint32_t)k.dstPort;
    }

    // The flow hash of bridged IP straight from the header: as ip4Fam's.
    static uint32_t flow_hash(const unsigned char *b, const ip6Info &ip, int end) {
        uint32_t h = addrs_xor(b, ip.ip) ^ (uint32_t)ip.proto;
        return ip.later ? h : h ^ l4_portsXor(b + ip.l4, end - ip.l4, ip.proto);
    }

    // Traffic class and flow label, the fields only lists match on.
    static void tos_flow(const unsigned char *b, acl6_entry &k, int p) {
        k.tos = (int32_t)((get16(b, p) >> 4) & 0xff);
        k.flow = (int32_t)(get32(b, p) & 0xfffff);
    }
};

// The family of a packet's info record or of a rule (key) type.
template <class T>
struct ipFamOf;
template <>
struct ipFamOf<ip4Info> {
    using type = ip4Fam;
};
template <>
struct ipFamOf<ip6Info> {
    using type = ip6Fam;
};
template <>
struct ipFamOf<acl4_entry> {
    using type = ip4Fam;
};
template <>
struct ipFamOf<acl6_entry> {
    using type = ip6Fam;
};
template <class T>
using ipFam = typename ipFamOf<T>::type;
