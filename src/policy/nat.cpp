// Network address translation, flow by flow as the controller programs it:
// the NAT list selects the flows, the translation table rewrites them.
//
// Checksum arithmetic works in the little-endian view of 16-bit words:
// the first byte of a word on the wire is its low-order byte. The deltas
// are stored in the translation records in that view and the checksum
// fields are read and written in it, so the one's-complement update is
// the usual incremental one carried out on byte-swapped words.
#include <cstring>

#include "policy/acl.h"
#include "pipeline/steps.h"
#include "routing/outer.h"
#include "base/bytes.h"
#include "runtime/counters.h"
#include "base/wire.h"

namespace {

// The two words of an address in host order (network bytes b0 b1 b2 b3):
// b0 + 256 b1 and b2 + 256 b3.
int32_t addr_sum(uint32_t a) {
    return (int32_t)(((a >> 24) & 0xff) + ((a >> 8) & 0xff00) + ((a >> 8) & 0xff) + ((a << 8) & 0xff00));
}

// A port's word. Ports are 16 bits on the wire: a larger value given by
// the controller is taken modulo 65536 here, when written and in the
// packet key, so that all three agree.
int32_t port_word(int32_t p) { return (int32_t)(((p >> 8) & 0xff) + ((p & 0xff) << 8)); }

// Two end-around folds with the sign kept: a negative difference becomes
// its one's-complement form.
int32_t fold(int32_t x) {
    x = (x & 0xffff) + (x >> 16);
    x = (x & 0xffff) + (x >> 16);
    return x;
}

template <int N>
int32_t addrs_sum(const uint32_t *a, const uint32_t *b) {
    int32_t s = 0;
    for (int i = 0; i < N; i++) s += addr_sum(a[i]) + addr_sum(b[i]);
    return s;
}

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

// ------------------------------------------------------------ commands

namespace {

// nattrns4/nattrns6 <vrf> <proto> <old src> <old sport> <old dst> <old dport>
//                   <new src> <new sport> <new dst> <new dport>
template <class E>
int nattrns_cmd(char **arg, int del) {
    using F = aclFam<E>;
    using N = typename F::nat;
    constexpr int n = F::addrWords;
    N r;
    memset(&r, 0, sizeof r);
    r.proto = arg_int(arg[3]);
    F::addr(arg[4], addr_words(r.oldSrcAddr));
    r.oldSrcPort = arg_int(arg[5]);
    F::addr(arg[6], addr_words(r.oldDstAddr));
    r.oldDstPort = arg_int(arg[7]);
    F::addr(arg[8], addr_words(r.newSrcAddr));
    r.newSrcPort = arg_int(arg[9]);
    F::addr(arg[10], addr_words(r.newDstAddr));
    r.newDstPort = arg_int(arg[11]);
    vrf2rib_entry *vrf = del ? F::vrf_find(arg_int(arg[2])) : F::vrf_init(arg_int(arg[2]));
    if (vrf == nullptr) return 0;
    if (del) {
        table_del(&vrf->nattrns, &r);
        return 0;
    }
    int32_t diff = addrs_sum<n>(addr_words(r.newSrcAddr), addr_words(r.newDstAddr)) -
                   addrs_sum<n>(addr_words(r.oldSrcAddr), addr_words(r.oldDstAddr));
    int32_t ports = port_word(r.newSrcPort) + port_word(r.newDstPort) - port_word(r.oldSrcPort) -
                    port_word(r.oldDstPort);
    int32_t ident = port_word(r.newDstPort) - port_word(r.oldDstPort);
    int32_t l4;
    if constexpr (F::family == 4) {
        r.ipSumDelta = fold(diff);
        // ICMP has no pseudo-header: only the identifier changes its sum.
        l4 = r.proto == kProtoIcmp ? ident : diff + ports;
    } else {
        r.addrSumDelta = fold(diff);
        // The ICMPv6 sum covers the pseudo-header and the identifier.
        l4 = diff + (r.proto == kProtoIcmp6 ? ident : ports);
    }
    r.l4SumDelta = fold(l4);
    table_add(&vrf->nattrns, &r);
    return 0;
}

// natcfg4/natcfg6 <vrf> <rule at base 1>
template <class E>
int natcfg_cmd(char **arg, int del) {
    E r{};
    acl_write(vrf_list<E>(arg, &vrf2rib_entry::natacl, !del), r, &arg[1], del);
    port_summary_update_all();
    return 0;
}

}  // namespace

QX_CMD(natcfg4) {
    return natcfg_cmd<acl4_entry>(arg, del);
}

QX_CMD(natcfg6) {
    return natcfg_cmd<acl6_entry>(arg, del);
}

QX_CMD(nattrns4) {
    return nattrns_cmd<acl4_entry>(arg, del);
}

QX_CMD(nattrns6) {
    return nattrns_cmd<acl6_entry>(arg, del);
}
