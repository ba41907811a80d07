// IPv6 forwarding: the family's half of the ladder in forward_impl.h.
#include "base/wire.h"
#include "ingress/forward_impl.h"
#include "routing/vrf.h"

namespace {

// The routing half of the family: its lookup, hop limit and SRv6 actions.
struct fam6 : ip6Fam {
    static route6_entry *lookup(vrf2rib_entry *vrf, const acl6_entry &k, bool src) {
        return static_cast<route6_entry *>(tree_match6(&vrf->routes, src ? k.srcAddr : k.dstAddr));
    }

    // The destination's route as the packet path needs it.
    [[gnu::always_inline]] static bool find(vrf2rib_entry *vrf, const acl6_entry &k, tree_route *r) {
        return tree_route6<route6_entry>(&vrf->routes, k.dstAddr, r);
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
