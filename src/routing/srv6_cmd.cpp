// srv6: the command thread's side (the packet side is in srv6.cpp).
#include <cstring>

#include "base/args.h"
#include "pipeline/handoff.h"
#include "routing/forward.h"
#include "routing/neighbours.h"
#include "routing/outer.h"
#include "routing/protomap.h"
#include "routing/tunnel.h"
#include "routing/vrf.h"

void srv6_sid_write(int vrf, const char *sid, int cmd, int target, int del) {
    route6_entry r;
    memset(&r, 0, sizeof r);
    arg_ip6(sid, r.addr);
    r.msk = 128;
    r.cmd = cmd;
    r.segment[0] = (uint32_t)target;
    route6_write(vrf6_init(vrf), &r, del);
}

// mysrv4/mysrv6: VRF holding the segment, segment, VRF the inner packet
// continues in.
QX_CMD(mysrv4) {
    srv6_sid_write(arg_int(arg[2]), arg[3], kRouteEndDt4, arg_int(arg[4]), del);
    return 0;
}

QX_CMD(mysrv6) {
    srv6_sid_write(arg_int(arg[2]), arg[3], kRouteEndDt6, arg_int(arg[4]), del);
    return 0;
}
