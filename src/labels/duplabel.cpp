// Replicating labels (kLabDup): the data step (their commands are in
// duplabel_cmd.cpp).
#include "base/args.h"
#include "base/atomics.h"
#include "base/wire.h"
#include "containers/table.h"
#include "labels/mpls.h"
#include "multicast/records.h"
#include "routing/vrf.h"

int mpls_dup(packetContext *ctx, pktState *ps, mpls_entry *lab, int lpos, int d) {
    // Each copy gets a new label entry in front of what follows the
    // received one; the received frame itself is left as it is.
    doFlood(ctx, &lab->flood, lpos + 4, ps->size, kEthMpls, d);
    return ld_rlx(lab->swap) != 0 ? PKT_CONT : PKT_DONE;
}
