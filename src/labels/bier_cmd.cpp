// bier: the command thread's side (the packet side is in bier.cpp).
#include <cstring>

#include "base/args.h"
#include "base/atomics.h"
#include "base/bytes.h"
#include "base/wire.h"
#include "containers/table.h"
#include "labels/mpls.h"
#include "multicast/records.h"
#include "routing/forward.h"

static int bierlabel(char **arg, int del, int family) {
    mpls_entry *r = mlabel_touch(arg, kLabBier, family);
    flood_entry f{};
    f.type = kFloodBierLabel;
    f.target = arg_int(arg[7]);
    f.label = arg_int(arg[8]);
    arg_bits(arg, 9, f.bits);
    flood_set(&r->flood, &f, del);
    return 0;
}

static int bierlabloc(char **arg, int del, int family) {
    if (del) {
        // The whole label goes, its replication list with it.
        mpls_entry r{};
        r.label = arg_int(arg[4]);
        mpls_write(&r, 1);
        return 0;
    }
    mpls_entry *r = mlabel_touch(arg, kLabBier, family);
    // Rewritten word by word in place: a packet may meet a mask that is
    // partly old and partly new, which only moves one delivery decision.
    uint32_t mask[8];
    arg_bits(arg, 5, mask);
    if (ld_rlx(r->cmd) == kLabBier) {
        for (int i = 0; i < 8; i++) st_rlx(r->bierMask[i], mask[i]);
        return 0;
    }
    // Another action becomes BIER: mask and action in a new record.
    mpls_entry n;
    mlabel_copy(r, &n);
    memcpy(n.bierMask, mask, sizeof n.bierMask);
    n.cmd = kLabBier;
    table_add(&mpls_table, &n);
    return 0;
}

// Imposition records of a multicast route: BIER, then the IP packet, or
// with vpn BIER, an inner label, then the packet.
static int mbierroute(char **arg, int del, int family, bool vpn) {
    mrouteRef m = mroute_touch(arg, family);
    int t = vpn ? 1 : 0;  // the VPN form has the inner label at token 10
    flood_entry f{};
    f.type = vpn ? kFloodBierVpn : kFloodBier;
    f.target = arg_int(arg[8]);
    f.label = arg_int(arg[9]);
    if (vpn) f.innerLabel = arg_int(arg[10]);
    f.bfir = arg_int(arg[11 + t]);
    f.sub = arg_int(arg[12 + t]);
    arg_bits(arg, 13 + t, f.bits);
    flood_set(m.flood, &f, del);
    return 0;
}

QX_CMD(bierlabel4) { return bierlabel(arg, del, 4); }
QX_CMD(bierlabel6) { return bierlabel(arg, del, 6); }
QX_CMD(bierlabloc4) { return bierlabloc(arg, del, 4); }
QX_CMD(bierlabloc6) { return bierlabloc(arg, del, 6); }
QX_CMD(mbierroute4) { return mbierroute(arg, del, 4, false); }
QX_CMD(mbierroute6) { return mbierroute(arg, del, 6, false); }
QX_CMD(mbiervpnrou4) { return mbierroute(arg, del, 4, true); }
QX_CMD(mbiervpnrou6) { return mbierroute(arg, del, 6, true); }
