// IPv6 forwarding: the family's half of the ladder in forward_impl.h.
#include "routing/forward_impl.h"
#include "runtime/wire.h"
#include "routing/vrf.h"

namespace {

struct fam6 {
    using info = ip6Info;
    using route = route6_entry;
    static constexpr int ethtyp = kEthIpv6;
    static constexpr int ctlProto = 0;   // hop-by-hop options go to the controller
    static constexpr int shift = kFtShift6;
    static constexpr int32_t port2vrf_entry::*pmtudIn = &port2vrf_entry::pmtud6in;
    static constexpr int32_t port2vrf_entry::*pmtudOut = &port2vrf_entry::pmtud6out;
    static constexpr int32_t port2vrf_entry::*tcpmssIn = &port2vrf_entry::tcpmss6in;
    static constexpr int32_t port2vrf_entry::*tcpmssOut = &port2vrf_entry::tcpmss6out;
    static constexpr int32_t port2vrf_entry::*ttlsetIn = &port2vrf_entry::ttlset6in;
    static constexpr int32_t port2vrf_entry::*ttlsetOut = &port2vrf_entry::ttlset6out;
    static constexpr int32_t port2vrf_entry::*verify = &port2vrf_entry::verify6;
    static constexpr int32_t port2vrf_entry::*flowdis = &port2vrf_entry::flowdis6;
    static constexpr int32_t port2vrf_entry::*mplsttl = &port2vrf_entry::mplsttl6;

    static vrf2rib_entry *vrf_find(int id) { return vrf6_find(id); }

    // Only a fragment header is looked through; any other extension
    // header is the packet's protocol.
    static bool header(const unsigned char *b, int end, ip6Info &ip) {
        int p = ip.ip;
        if (p + 40 > end) return false;
        if ((b[p] >> 4) != 6) return false;
        int len = (int)get16(b, p + 4) + 40;
        if (p + len > end) return false;
        ip.len = len;
        if (b[p + 6] == 44) {
            if (len < 48) return false;
            ip.proto = b[p + 40];
            ip.l4 = p + 48;
            ip.frag = 1;
            ip.later = (get16(b, p + 42) & 0xfff8) != 0;
        } else {
            ip.proto = b[p + 6];
            ip.l4 = p + 40;
            ip.frag = 0;
            ip.later = 0;
        }
        return true;
    }

    // What forwarding reads of the key: the destination, protocol and
    // ports; the source waits for key_complete (src_addr). False when the
    // transport ports are cut short (only a later fragment may lack them;
    // its stay 0).
    static bool key_fast(const unsigned char *b, int end, ip6Info &ip) {
        acl6_entry &k = ip.key;
        int p = ip.ip;
        ip.keyFull = 0;
#pragma GCC unroll 4
        for (int i = 0; i < 4; i++) k.dstAddr[i] = get32(b, p + 24 + 4 * i);
        k.proto = ip.proto;
        k.srcPort = k.dstPort = 0;
        return l4_ports(b, end, ip.proto, ip.l4, &k.srcPort, &k.dstPort) || ip.later;
    }

    // The source address of the packet key, from the header (nothing has
    // rewritten it before the key is completed).
    static void src_addr(const unsigned char *b, const ip6Info &ip, const acl6_entry &, acl6_entry &k) {
        for (int i = 0; i < 4; i++) k.srcAddr[i] = get32(b, ip.ip + 8 + 4 * i);
    }

    // Both addresses, protocol and ports; the flow label stays out. The
    // address words are folded as they stand in the frame and swapped
    // once: the byte order of an exclusive or is that of its words.
    static uint32_t hash(const unsigned char *b, const ip6Info &ip) {
        uint32_t x = 0;
        for (int i = 0; i < 8; i++) {
            uint32_t w;
            memcpy(&w, b + ip.ip + 8 + 4 * i, 4);
            x ^= w;
        }
        const acl6_entry &k = ip.key;
        return be_swap32(x) ^ (uint32_t)k.proto ^ (uint32_t)k.srcPort ^ (uint32_t)k.dstPort;
    }

    static route6_entry *lookup(vrf2rib_entry *vrf, const acl6_entry &k, bool src) {
        return static_cast<route6_entry *>(tree_match6(&vrf->routes, src ? k.srcAddr : k.dstAddr));
    }

    static int ttl(const unsigned char *b, const ip6Info &ip) { return b[ip.ip + 7]; }
    static void set_ttl(unsigned char *b, const ip6Info &ip, int ttl) { b[ip.ip + 7] = (unsigned char)ttl; }

    // Encapsulation and the three segment endpoints.
    static bool srv6_cmd(int cmd) { return cmd >= kRouteSrv6 && cmd <= kRouteEndDx2; }
    static int srv6(packetContext *ctx, pktState *ps, vrf2rib_entry *vrf, route6_entry *rt, ip6Info *ip) {
        return srv6_route6(ctx, ps, vrf, rt, ip);
    }
};

}  // namespace

int route6_rx(packetContext *ctx, pktState *ps, int vrf) { return route_ladder<fam6>::rx(ctx, ps, vrf, false); }
int route6_port_rx(packetContext *ctx, pktState *ps, int vrf) { return route_ladder<fam6>::rx(ctx, ps, vrf, true); }
