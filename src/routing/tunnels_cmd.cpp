// tunnels: the command thread's side (the packet side is in tunnels.cpp).
#include <cstring>
#include <vector>

#include "base/args.h"
#include "base/atomics.h"
#include "base/bytes.h"
#include "containers/table.h"
#include "routing/neighbours.h"
#include "routing/protomap.h"
#include "routing/tunnel.h"
#include "routing/tunrec.h"
#include "routing/vrf.h"
#include "runtime/counters.h"

namespace {

void addr_set(uint32_t &to, const uint32_t *from) { to = from[0]; }
void addr_set(uint32_t (&to)[4], const uint32_t *from) { memcpy(to, from, sizeof to); }

template <class R>
void tunrec_store(table_head *tab, const tunRec *t, int del) {
    R r;
    memset(&r, 0, sizeof r);
    r.srcPort = t->srcPort;
    r.dstPort = t->dstPort;
    addr_set(r.srcAddr, t->srcAddr);
    addr_set(r.dstAddr, t->dstAddr);
    r.proto = t->proto;
    r.cmd = t->cmd;
    r.aclport = t->aclport;
    r.nexthop = t->nexthop;
    if (del) table_del(tab, &r);
    else table_add(tab, &r);
}

// The same key apart from the source port.
template <class R>
bool tun_samePair(const R *a, const R *b) {
    return a->dstPort == b->dstPort && a->proto == b->proto &&
           memcmp(&a->srcAddr, &b->srcAddr, sizeof a->srcAddr) == 0 &&
           memcmp(&a->dstAddr, &b->dstAddr, sizeof a->dstAddr) == 0;
}

// Keep the source-port-free way to the UDP members of t's key after t was
// stored or removed.
template <class R>
void tunrec_anySport(table_head *tab, const tunRec *t, int del) {
    if (!member_udp(t->cmd) || t->srcPort == 0) return;
    R key;
    memset(&key, 0, sizeof key);
    key.dstPort = t->dstPort;
    addr_set(key.srcAddr, t->srcAddr);
    addr_set(key.dstAddr, t->dstAddr);
    key.proto = t->proto;
    R *a = table_get<R>(tab, &key);
    if (a != nullptr && a->cmd != kTunAnySport) return;  // a member with remote port 0 is in its place
    if (!del) {
        if (a != nullptr) return;  // the first member keeps it
        key.cmd = kTunAnySport;
        key.nexthop = t->srcPort;
        table_add(tab, &key);
        return;
    }
    if (a == nullptr || a->nexthop != t->srcPort) return;
    std::vector<void *> recs;
    table_snapshot(tab, recs);
    for (void *p : recs) {
        const R *m = static_cast<const R *>(p);
        if (m->srcPort != 0 && member_udp(m->cmd) && tun_samePair(m, &key)) {
            key.cmd = kTunAnySport;
            key.nexthop = m->srcPort;
            table_add(tab, &key);
            return;
        }
    }
    table_del(tab, &key);
}

}  // namespace

void tunrec_write(vrf2rib_entry *vrf, int family, const tunRec *t, int del) {
    if (family == 4) {
        tunrec_store<tun4_entry>(&vrf->tunnels, t, del);
        tunrec_anySport<tun4_entry>(&vrf->tunnels, t, del);
    } else {
        tunrec_store<tun6_entry>(&vrf->tunnels, t, del);
        tunrec_anySport<tun6_entry>(&vrf->tunnels, t, del);
    }
}

namespace {

// Where a tunnel command keeps what is not common to all of them.
struct tunForm {
    neighKind neigh;   // the encapsulating neighbour's kind
    tunKind tunnel;    // the tunnel record's kind
    int proto = 0;     // received IP protocol; 0 for IP-in-IP's list
    bool udp = false;  // tokens 10, 11: local and remote UDP port
    int instance = 0;  // token of the instance, 0 for none
};

const tunForm kGre = {.neigh = kNeighGre, .tunnel = kTunGre, .proto = kProtoGre};
const tunForm kIpip = {.neigh = kNeighIpip, .tunnel = kTunIpip};
const tunForm kTmux = {.neigh = kNeighTmux, .tunnel = kTunTmux, .proto = kProtoTmux, .instance = 10};
const tunForm kL3tp = {.neigh = kNeighL2tp3, .tunnel = kTunL2tp3, .proto = kProtoL2tp3, .instance = 10};
const tunForm kL2tp = {.neigh = kNeighL2tp, .tunnel = kTunL2tp, .proto = kProtoUdp, .udp = true, .instance = 12};
const tunForm kAmt = {.neigh = kNeighAmt, .tunnel = kTunAmt, .proto = kProtoUdp, .udp = true};
const tunForm kGtp = {.neigh = kNeighGtp, .tunnel = kTunGtp, .proto = kProtoUdp, .udp = true, .instance = 12};

// Tokens: 2 id, 3 tunnel interface, 4 port, 5 local, 6 remote, then for
// mgre 7 the tunnel's source address and everything after shifted by one;
// 7 dmac, 8 VRF, 9 smac, then the form's tokens.
int tunnel_cmd(char **arg, int del, int family, const tunForm &f, bool mgre) {
    neigh_entry n;
    memset(&n, 0, sizeof n);
    n.id = arg_int(arg[2]);
    n.aclport = arg_int(arg[3]);
    n.port = arg_int(arg[4]);
    arg_addr(arg[5], n.srcAddr, family);
    arg_addr(arg[6], n.dstAddr, family);
    int o = mgre ? 1 : 0;
    str2mac(n.dmac, arg[7 + o]);
    n.vrf = arg_int(arg[8 + o]);
    str2mac(n.smac, arg[9 + o]);
    n.cmd = f.neigh;
    n.ipver = family == 4 ? 1 : 2;
    if (f.udp) {
        n.srcPort = arg_int(arg[10]);
        n.dstPort = arg_int(arg[11]);
    }
    if (f.instance) n.instance = arg_int(arg[f.instance]);

    // Received packets come from the remote end to us; a multipoint
    // tunnel's record takes its source from token 7 and keeps the address
    // the neighbour sends to.
    tunRec t;
    memset(&t, 0, sizeof t);
    t.srcPort = n.dstPort;
    t.dstPort = n.srcPort;
    if (mgre) {
        arg_addr(arg[7], t.srcAddr, family);
        memcpy(t.dstAddr, n.dstAddr, sizeof t.dstAddr);
    } else {
        memcpy(t.srcAddr, n.dstAddr, sizeof t.srcAddr);
        memcpy(t.dstAddr, n.srcAddr, sizeof t.dstAddr);
    }
    t.cmd = f.tunnel;
    t.aclport = n.aclport;
    t.nexthop = n.id;

    vrf2rib_entry *vrf = family == 4 ? vrf4_init(n.vrf) : vrf6_init(n.vrf);
    if (del) table_del(&neigh_table, &n);
    else table_add(&neigh_table, &n);
    if (f.proto != 0) {
        t.proto = f.proto;
        tunrec_write(vrf, family, &t, del);
        return 0;
    }
    // IP-in-IP is one tunnel for every payload the map can carry in IP.
    for (const protoPair &p : kProtoMap) {
        if (p.ip < 0) continue;
        t.proto = p.ip;
        tunrec_write(vrf, family, &t, del);
    }
    return 0;
}

}  // namespace

QX_CMD(gre4) { return tunnel_cmd(arg, del, 4, kGre, false); }
QX_CMD(gre6) { return tunnel_cmd(arg, del, 6, kGre, false); }
QX_CMD(mgre4) { return tunnel_cmd(arg, del, 4, kGre, true); }
QX_CMD(mgre6) { return tunnel_cmd(arg, del, 6, kGre, true); }
QX_CMD(ipip4) { return tunnel_cmd(arg, del, 4, kIpip, false); }
QX_CMD(ipip6) { return tunnel_cmd(arg, del, 6, kIpip, false); }
QX_CMD(tmux4) { return tunnel_cmd(arg, del, 4, kTmux, false); }
QX_CMD(tmux6) { return tunnel_cmd(arg, del, 6, kTmux, false); }
QX_CMD(l3tp4) { return tunnel_cmd(arg, del, 4, kL3tp, false); }
QX_CMD(l3tp6) { return tunnel_cmd(arg, del, 6, kL3tp, false); }
QX_CMD(l2tp4) { return tunnel_cmd(arg, del, 4, kL2tp, false); }
QX_CMD(l2tp6) { return tunnel_cmd(arg, del, 6, kL2tp, false); }
QX_CMD(amt4) { return tunnel_cmd(arg, del, 4, kAmt, false); }
QX_CMD(amt6) { return tunnel_cmd(arg, del, 6, kAmt, false); }
QX_CMD(gtp4) { return tunnel_cmd(arg, del, 4, kGtp, false); }
QX_CMD(gtp6) { return tunnel_cmd(arg, del, 6, kGtp, false); }
