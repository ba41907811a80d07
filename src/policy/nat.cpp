// Network address translation, flow by flow as the controller programs it:
// the NAT list selects the flows, the translation table rewrites them.
//
// Checksum arithmetic works in the little-endian view of 16-bit words:
// the first byte of a word on the wire is its low-order byte. The deltas
// are stored in the translation records in that view and the checksum
// fields are read and written in it, so the one's-complement update is
// the usual incremental one carried out on byte-swapped words.
#include <cstring>

#include "base/bytes.h"
#include "base/wire.h"
#include "pipeline/steps.h"
#include "policy/acl.h"
#include "routing/outer.h"
#include "runtime/counters.h"

namespace {

// Correct the checksum field at off by d: field - d, one end-around borrow.
// Returns the value stored, in the same view.
uint32_t sum_fix(unsigned char *b, int off, int32_t d) {
    int32_t field = b[off] | (b[off + 1] << 8);
    uint32_t c = (uint32_t)(field - d);
    c = c + (c >> 16);
    b[off] = (unsigned char)c;
    b[off + 1] = (unsigned char)(c >> 8);
    return c & 0xffff;
}

// Rewrite the packet by the translation. Every field of the record is
// read once; a replacement of the translation is a new record, so all of
// them are one translation's.
template <class I>
int nat_apply(unsigned char *b, pktState *ps, typename aclFam<aclOf<I>>::nat *t, I *ip) {
    using E = aclOf<I>;
    using F = aclFam<E>;
    constexpr int n = F::addrWords;
    int end = QX_HEADROOM + ps->size;
    int proto = ld_rlx(t->proto);
    bool icmp = proto == kProtoIcmp || proto == kProtoIcmp6;
    // The transport fields rewritten must lie inside the packet (TCP up to
    // its checksum, the UDP header, the ICMP identifier); a transport
    // header cut short cannot be translated consistently.
    int need = proto == kProtoTcp ? 18 : proto == kProtoUdp ? kUdpHdr : icmp ? 6 : 0;
    if (ip->ip + (n == 1 ? kIp4Hdr : kIp6Hdr) > end || ip->l4 + need > end) return pkt_dropWhy(DR_SHORT_FRAME);
    cnt_pair(t, t->packets, t->bytes, pkt_left(ip->ip, ps->size));

    uint32_t src[n], dst[n];
    for (int i = 0; i < n; i++) {
        src[i] = ld_rlx(addr_words(t->newSrcAddr)[i]);
        dst[i] = ld_rlx(addr_words(t->newDstAddr)[i]);
        put32(b, ip->ip + (n == 1 ? 12 : 8) + 4 * i, src[i]);
        put32(b, ip->ip + (n == 1 ? 16 : 24) + 4 * i, dst[i]);
        addr_words(ip->key.srcAddr)[i] = src[i];
        addr_words(ip->key.dstAddr)[i] = dst[i];
    }
    if constexpr (n == 1) sum_fix(b, ip->ip + 10, ld_rlx(t->ipSumDelta));

    int32_t sp = ld_rlx(t->newSrcPort) & 0xffff;
    int32_t dp = ld_rlx(t->newDstPort) & 0xffff;
    int32_t d = ld_rlx(t->l4SumDelta);
    int l4 = ip->l4;
    if (proto == kProtoTcp || proto == kProtoUdp) {
        put16(b, l4, (uint32_t)sp);
        put16(b, l4 + 2, (uint32_t)dp);
        ip->key.srcPort = sp;
        ip->key.dstPort = dp;
        if (proto == kProtoTcp) {
            sum_fix(b, l4 + 16, d);
        } else if ((b[l4 + 6] | b[l4 + 7]) != 0) {
            // Zero means "no checksum" and stays so; a computed sum of
            // zero is sent as its other form, 0xffff.
            if (sum_fix(b, l4 + 6, d) == 0) put16(b, l4 + 6, 0xffff);
        }
    } else if (icmp) {
        put16(b, l4 + 4, (uint32_t)dp);
        sum_fix(b, l4 + 2, d);
        ip->key.srcPort = ip->key.dstPort = dp;
    }
    return PKT_CONT;
}

template <class I>
int nat_step(pktState *ps, vrf2rib_entry *vrf, I *ip, unsigned char *b) {
    using E = aclOf<I>;
    using N = typename aclFam<E>::nat;
    if (!table_ready(&vrf->natacl) || ip->frag) return PKT_CONT;
    int32_t key[flow_words<E>];
    flow_key(key, ip->key, false);
    N *t = table_get<N>(&vrf->nattrns, key);
    if (t != nullptr) return nat_apply(b, ps, t, ip);
    // No translation yet: a flow the list permits goes to the controller,
    // which installs one; anything else passes untranslated.
    if (acl_act(acl_first(&vrf->natacl, ip->key, ip->len)) == kActPermit) return PKT_PUNT;
    return PKT_CONT;
}

}  // namespace

int nat_step4(packetContext *ctx, pktState *ps, vrf2rib_entry *vrf, ip4Info *ip) {
    return trace_list(TL_NAT, nat_step(ps, vrf, ip, ctx->packetBuf));
}

int nat_step6(packetContext *ctx, pktState *ps, vrf2rib_entry *vrf, ip6Info *ip) {
    return trace_list(TL_NAT, nat_step(ps, vrf, ip, ctx->packetBuf));
}
