// PPPoE access: the data phase of sessions whose control phase the
// controller runs. A session frame of a known session loses its PPPoE and
// PPP headers and is received again on the session's own port; the way
// into the session is a neighbour written by the same command.
#include <cstring>

#include "base/args.h"
#include "base/atomics.h"
#include "base/bytes.h"
#include "containers/table.h"
#include "l2/pppoe.h"
#include "routing/neighbours.h"
#include "routing/protomap.h"
#include "runtime/counters.h"

namespace {

// PPPoE header: version and type, code, session id, length; then the PPP
// protocol.
constexpr int kPppoeHdr = 6;

}  // namespace

int pppoe_rx(packetContext *ctx, pktState *ps) {
    unsigned char *b = ctx->packetBuf;
    const int end = QX_HEADROOM + ps->size;
    int p = ps->pos + 2;
    if (p + kPppoeHdr + 2 > end) return pkt_dropWhy(DR_SHORT_FRAME);
    int32_t session = (int32_t)get16(b, p + 2);
    ctx->hash ^= (uint32_t)session;
    int32_t key[2] = {ps->port, session};
    pppoe_entry *s = table_get<pppoe_entry>(&pppoe_table, key);
    if (s == nullptr) return pkt_dropWhy(DR_NO_SESSION);
    cnt_pair(s, s->packets, s->bytes, ps->len);
    int ppp = p + kPppoeHdr;
    // The controller runs the session.
    if (ppp_is_control(b, ppp)) return PKT_PUNT;
    int proto = (int)get16(b, ppp);
    int ethtyp = ethtyp_of_ppp(proto);
    if (ethtyp < 0) return pkt_dropWhy(DR_UNKNOWN_ETHERTYPE);
    // Version, code and length are not looked at, and the frame keeps its
    // end: the session's port sees exactly what followed the PPP header.
    int pos = ppp;
    if (proto == kPppBridged) {
        // the Ethernet frame follows the two-byte bridging header
        if (ppp + 4 > end) return pkt_dropWhy(DR_SHORT_FRAME);
        pos = ppp + 2;
    }
    put16(b, pos, (uint32_t)ethtyp);
    ps->port = ld_rlx(s->aclport);
    ps->pos = pos;
    return PKT_RELOOP;
}
