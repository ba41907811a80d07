// bridge: the command thread's side (the packet side is in bridge.cpp).
#include <cstddef>
#include <cstring>

#include "base/args.h"
#include "base/atomics.h"
#include "base/bytes.h"
#include "base/wire.h"
#include "containers/table.h"
#include "l2/bridge.h"
#include "l2/station.h"
#include "labels/mpls.h"
#include "pipeline/handoff.h"
#include "pipeline/ports.h"
#include "pipeline/steps.h"
#include "routing/ipfam.h"
#include "routing/neighbours.h"
#include "runtime/counters.h"

// Tokens 2 and 3 of every station command: bridge and MAC.
void station_read(bridge_entry &r, char **arg) {
    unsigned char mac[6] = {0, 0, 0, 0, 0, 0};
    str2mac(mac, arg[3]);
    stationKey k = station_of(arg_int(arg[2]), mac);
    r.bridge = (int32_t)k.w01;
    r.mac[0] = (uint32_t)(k.w01 >> 32);
    r.mac[1] = k.w2;
}

namespace {

// Add overwrites the station whole (counters restart); del removes the
// station whatever it was.
int station_write(bridge_entry &r, int del) {
    if (del) {
        table_del(&bridge_table, &r);
        return 0;
    }
    // A packet may count in the record before the claims are made: it
    // claims the same words for the same fields.
    void *rec = table_add(&bridge_table, &r);
    counted_claimPair(rec, kSrcP, kSrcB);
    counted_claimPair(rec, kDstP, kDstB);
    return 0;
}

}  // namespace

QX_CMD(bridgemac) {
    bridge_entry r;
    memset(&r, 0, sizeof r);
    station_read(r, arg);
    r.cmd = kStationPort;
    r.port = arg_int(arg[4]);
    return station_write(r, del);
}

QX_CMD(routedmac) {
    bridge_entry r;
    memset(&r, 0, sizeof r);
    station_read(r, arg);
    r.cmd = kStationRouted;
    r.nexthop = arg_int(arg[4]);
    return station_write(r, del);
}

// bridgevpls <bridge> <mac> <not read> <nexthop> <transport label> <pseudowire label>
QX_CMD(bridgevpls) {
    bridge_entry r;
    memset(&r, 0, sizeof r);
    station_read(r, arg);
    r.cmd = kStationVpls;
    r.nexthop = arg_int(arg[5]);
    r.label1 = arg_int(arg[6]);
    r.label2 = arg_int(arg[7]);
    return station_write(r, del);
}

// bridgelabel <bridge> <label>: the pseudowire label whose inner frames are
// switched in the bridge.
QX_CMD(bridgelabel) {
    mpls_entry r;
    memset(&r, 0, sizeof r);
    r.label = arg_int(arg[3]);
    r.cmd = kLabPwBridge;
    r.port = arg_int(arg[2]);
    mpls_write(&r, del);
    return 0;
}
