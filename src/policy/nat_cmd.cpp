// nat: the command thread's side (the packet side is in nat.cpp).
#include <cstring>

#include "base/bytes.h"
#include "base/wire.h"
#include "pipeline/steps.h"
#include "policy/acl.h"
#include "routing/outer.h"
#include "runtime/counters.h"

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

}  // namespace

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
    int32_t ports =
        port_word(r.newSrcPort) + port_word(r.newDstPort) - port_word(r.oldSrcPort) - port_word(r.oldDstPort);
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

QX_CMD(natcfg4) { return natcfg_cmd<acl4_entry>(arg, del); }

QX_CMD(natcfg6) { return natcfg_cmd<acl6_entry>(arg, del); }

QX_CMD(nattrns4) { return nattrns_cmd<acl4_entry>(arg, del); }

QX_CMD(nattrns6) { return nattrns_cmd<acl6_entry>(arg, del); }
