// VLAN and QinQ subinterfaces: vlanin_table maps (tag, arrival port) to the
// subinterface at ingress, vlanout_table maps the subinterface to its tags
// and parent port at egress. Both records of a subinterface come and go
// together.
#include <cstring>

#include "base/args.h"
#include "base/atomics.h"
#include "base/bytes.h"
#include "base/wire.h"
#include "pipeline/ports.h"
#include "runtime/counters.h"

// VLAN step: the tag's 12-bit id and the receiving port name the
// subinterface the frame continues on, after the tag.
int vlan_rx(packetContext *ctx, pktState *ps) {
    // tag control word, then the inner ethertype
    if (!frame_has(ps, ps->pos + 2, 4)) return pkt_dropWhy(DR_SHORT_FRAME);
    int vid = (int)(get16(ctx->packetBuf, ps->pos + 2) & 0xfff);
    ctx->hash ^= (uint32_t)vid;
    vlanin_entry *v = vlanin_find(vid, ps->port);
    if (v == nullptr) return pkt_dropWhy(DR_UNKNOWN_VLAN);
    cnt_pair(v, v->packets, v->bytes, ps->len);
    QX_TRACE(trace_vlan(vid, v->id));
    ps->port = v->id;
    ps->pos += 4;
    return PKT_RELOOP;
}

// The tag value is written as configured, not cut to a 12-bit id.
static int vlan_push(unsigned char *buf, int pos, int tag) {
    pos -= 4;
    put16(buf, pos, kEthVlan);
    put16(buf, pos + 2, (uint32_t)tag);
    return pos;
}

// Tags of a subinterface, innermost first.
int vlan_step(packetContext *ctx, int *port, int *pos, int size, int *ethtyp) {
    vlanout_entry *vo = table_get1<vlanout_entry>(&vlanout_table, *port);
    if (vo == nullptr) return PKT_CONT;
    int vlan = vo->vlan, outer = vo->outerVlan, outerId = vo->outerId, parent = vo->port;
    ctx->hash ^= (uint32_t)vlan;
    *pos = vlan_push(ctx->packetBuf, *pos, vlan);
    if (outer > 0) {
        *ethtyp = kEthVlan;
        QX_STEP(egress_policyOf(ctx, outerId, pos, size, ethtyp));
        ctx->hash ^= (uint32_t)outer;
        *pos = vlan_push(ctx->packetBuf, *pos, outer);
    }
    cnt_pair(vo, vo->packets, vo->bytes, size);
    *port = parent;
    *ethtyp = kEthVlan;
    return egress_policyOf(ctx, parent, pos, size, ethtyp);
}
