// Next hops: send2neigh, the way every packet reaches a next hop (the
// neighbour commands are in neighbours_cmd.cpp).
#include <cstring>

#include "base/args.h"
#include "routing/neighbours.h"
#include "routing/tunnel.h"
#include "routing/vrf.h"
#include "runtime/counters.h"

void *neighDirect[kNeighDirect];

void neigh_other(packetContext *ctx, neigh_entry *neigh, int pos, int size, int ethtyp, int aclport, portView acl,
                 int port, int cmd) {
    QX_TRACE(trace_neigh(neigh));
    // The logical interface's egress policy comes before any tunnel header,
    // so that its security group tag ends up inside the tunnel. When it is
    // the port itself, port egress applies it.
    if (aclport != port && (acl.feat & kFtEgressPolicy) && acl.rec != nullptr && ctx->sgt >= 0) {
        int at[2] = {pos, ethtyp};
        int v = egress_policy(ctx, acl.rec, &at[0], size, &at[1]);
        if (v != PKT_CONT) {
            egress_done(ctx, v);
            return;
        }
        pos = at[0];
        ethtyp = at[1];
    }
    if (cmd == kNeighPort) {
        subif_send(ctx, port, pos, size, ethtyp, port_view(port), neigh->dmac);
        return;
    }
    // Encapsulations build their headers around the pair in headerBuf.
    memcpy(ctx->headerBuf, neigh->dmac, 6);
    memcpy(ctx->headerBuf + 6, neigh->smac, 6);
    if (neigh_has_encap(cmd)) neigh_encap(ctx, neigh, pos, size, ethtyp);
    else drops_egress(ctx, DR_NO_ENCAP);
}

extern "C" QX_API void send2neigh(packetContext *ctx, neigh_entry *neigh, int pos, int size, int ethtyp) {
    neigh_out(ctx, neigh, pos, size, ethtyp);
}
