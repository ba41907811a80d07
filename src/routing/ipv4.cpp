// IPv4 forwarding: the family's half of the ladder in forward_impl.h.
#include "routing/forward_impl.h"
#include "runtime/wire.h"
#include "routing/vrf.h"

namespace {

struct fam4 {
    using info = ip4Info;
    using route = route4_entry;
    static constexpr int ethtyp = kEthIpv4;
    static constexpr int ctlProto = 46;   // RSVP goes to the controller
    static constexpr int shift = kFtShift4;
    static constexpr int32_t port2vrf_entry::*pmtudIn = &port2vrf_entry::pmtud4in;
    static constexpr int32_t port2vrf_entry::*pmtudOut = &port2vrf_entry::pmtud4out;
    static constexpr int32_t port2vrf_entry::*tcpmssIn = &port2vrf_entry::tcpmss4in;
    static constexpr int32_t port2vrf_entry::*tcpmssOut = &port2vrf_entry::tcpmss4out;
    static constexpr int32_t port2vrf_entry::*ttlsetIn = &port2vrf_entry::ttlset4in;
    static constexpr int32_t port2vrf_entry::*ttlsetOut = &port2vrf_entry::ttlset4out;
    static constexpr int32_t port2vrf_entry::*verify = &port2vrf_entry::verify4;
    static constexpr int32_t port2vrf_entry::*flowdis = &port2vrf_entry::flowdis4;
    static constexpr int32_t port2vrf_entry::*mplsttl = &port2vrf_entry::mplsttl4;

    static vrf2rib_entry *vrf_find(int id) { return vrf4_find(id); }

    // Version, header length, total length against the frame. A total
    // length shorter than the header would put the transport header past
    // the packet's end.
    static bool header(const unsigned char *b, int end, ip4Info &ip) {
        int p = ip.ip;
        if (p + 20 > end) return false;
        if ((b[p] >> 4) != 4) return false;
        int hlen = 4 * (b[p] & 0x0f);
        if (hlen < 20) return false;
        int len = (int)get16(b, p + 2);
        if (len < hlen || p + len > end) return false;
        ip.len = len;
        ip.l4 = p + hlen;
        ip.proto = b[p + 9];
        // More-fragments or any offset bit; don't-fragment does not count.
        uint32_t fo = get16(b, p + 6);
        ip.frag = (fo & 0x3fff) != 0;
        ip.later = (fo & 0x1fff) != 0;
        return true;
    }

    // What forwarding reads of the key. False when the transport ports
    // are cut short (only a later fragment may lack them; its stay 0).
    static bool key_fast(const unsigned char *b, int end, ip4Info &ip) {
        acl4_entry &k = ip.key;
        int p = ip.ip;
        ip.keyFull = 0;
        k.srcAddr = get32(b, p + 12);
        k.dstAddr = get32(b, p + 16);
        k.proto = ip.proto;
        k.srcPort = k.dstPort = 0;
        return l4_ports(b, end, ip.proto, ip.l4, &k.srcPort, &k.dstPort) || ip.later;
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

    static route4_entry *lookup(vrf2rib_entry *vrf, const acl4_entry &k, bool src) {
        return static_cast<route4_entry *>(tree_match4(&vrf->routes, src ? k.srcAddr : k.dstAddr));
    }

    static int ttl(const unsigned char *b, const ip4Info &ip) { return b[ip.ip + 8]; }
    static void set_ttl(unsigned char *b, const ip4Info &ip, int ttl) { ip4_set_ttl(b, ip.ip, ttl); }

    static bool srv6_cmd(int cmd) { return cmd == kRouteSrv6; }
    static int srv6(packetContext *ctx, pktState *ps, vrf2rib_entry *vrf, route4_entry *rt, ip4Info *ip) {
        return srv6_route4(ctx, ps, vrf, rt, ip);
    }
};

}  // namespace

int route4_rx(packetContext *ctx, pktState *ps, int vrf) { return route_ladder<fam4>::rx(ctx, ps, vrf, false); }
int route4_port_rx(packetContext *ctx, pktState *ps, int vrf) { return route_ladder<fam4>::rx(ctx, ps, vrf, true); }
