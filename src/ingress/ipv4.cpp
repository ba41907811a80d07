// IPv4 forwarding: the family's half of the ladder in forward_impl.h.
#include "base/wire.h"
#include "ingress/forward_impl.h"
#include "routing/vrf.h"

namespace {

// The routing half of the family: its lookup, TTL and SRv6 actions.
struct fam4 : ip4Fam {
    static route4_entry *lookup(vrf2rib_entry *vrf, const acl4_entry &k, bool src) {
        return static_cast<route4_entry *>(tree_match4(&vrf->routes, src ? k.srcAddr : k.dstAddr));
    }

    // The destination's route as the packet path needs it.
    [[gnu::always_inline]] static bool find(vrf2rib_entry *vrf, const acl4_entry &k, tree_route *r) {
        return tree_route4<route4_entry>(&vrf->routes, k.dstAddr, r);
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
