// Link bundles and hairpins: logical ports of bundle_table resolved at
// egress. A bundle picks one member per flow; a hairpin receives the frame
// again, at once, on its peer port.
//
// A bundle's member slots change in place, one per command (a frame reads
// the one slot its hash picks, once). What a record is, bundle or hairpin,
// never changes in place: a command that changes it publishes a whole new
// record, so a frame never takes a bundle's member for a hairpin's peer.
#include <cstring>

#include "base/args.h"
#include "base/atomics.h"
#include "pipeline/ports.h"
#include "runtime/counters.h"

int hairpin_recirculate(packetContext *ctx, int port, int start, int size) {
    int len = pkt_left(start, size);
    // The headers written at egress may have grown the frame beyond what a
    // buffer holds from offset 512 on.
    if (len > QX_MAX_FRAME) return pkt_dropWhy(DR_EGRESS_ROOM);
    packetContext child;
    // Each nested pass borrows one more spare slot: from a full context at
    // most three hairpins (or other copies) nest, a deeper loop ends here.
    if (shiftContext(&child, ctx) != 0) return pkt_dropWhy(DR_NO_BUFFER);
    memcpy(child.packetBuf + QX_HEADROOM, ctx->packetBuf + start, len);
    processDataPacket(&child, len, port);
    unshiftContext(&child, ctx);
    return PKT_DONE;
}

int bundle_step(packetContext *ctx, int *port, int *pos, int size, int *ethtyp, const unsigned char *mac) {
    bundle_entry *b = table_get1<bundle_entry>(&bundle_table, *port);
    if (b == nullptr) return PKT_CONT;
    int member = ld_rlx(b->members[bundle_slot(ctx->hash)]);
    int cmd = ld_rlx(b->cmd);
    cnt_pair(b, b->packets, b->bytes, size);
    if (cmd == kHairpin) {
        int start = *pos - 12;
        mac_put(ctx->packetBuf + start, mac);
        return hairpin_recirculate(ctx, member, start, size);
    }
    QX_STEP(egress_policyOf(ctx, member, pos, size, ethtyp));
    *port = member;
    return PKT_CONT;
}
