#include "model.h"

#include "sent.h"

#include <arpa/inet.h>
#include <linux/neighbour.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <algorithm>
#include <cstdarg>
#include <cstdio>

namespace cp {

std::string ip_text(const ipAddr &a) {
    char buf[INET6_ADDRSTRLEN];
    inet_ntop(a.fam == 6 ? AF_INET6 : AF_INET, a.b, buf, sizeof(buf));
    return buf;
}

// Tries IPv4 first, then IPv6. The address is reset beforehand because an IPv4 parse fills only
// four of the sixteen bytes, and the keys built from it copy and compare the full sixteen.
bool ip_parse(const std::string &text, ipAddr &a) {
    a = ipAddr{};
    if (inet_pton(AF_INET, text.c_str(), a.b) == 1) {
        a.fam = 4;
        return true;
    }
    if (inet_pton(AF_INET6, text.c_str(), a.b) == 1) {
        a.fam = 6;
        return true;
    }
    return false;
}

static int full_len(uint8_t fam) { return fam == 6 ? 128 : 32; }
static bool link_local6(const ipAddr &a) { return a.fam == 6 && a.b[0] == 0xfe && (a.b[1] & 0xc0) == 0x80; }
static bool multicast(const ipAddr &a) {
    return a.fam == 6 ? a.b[0] == 0xff
                      : (a.b[0] & 0xf0) == 0xe0 || (a.b[0] == 255 && a.b[1] == 255 && a.b[2] == 255 && a.b[3] == 255);
}

static prefixKey pkey(int vrf, const ipAddr &a, int len) {
    prefixKey k;
    // Clears padding too, so that two keys for the same prefix are equal byte for byte and not
    // just field by field.
    memset(&k, 0, sizeof(k));
    k.vrf = vrf;
    k.fam = a.fam;
    k.len = (uint8_t)len;
    // Host bits below the length are cleared: the data plane keys a route
    // by its prefix alone.
    for (int i = 0; i < 16; i++) {
        int bits = len - i * 8;
        k.a[i] = bits >= 8 ? a.b[i] : bits <= 0 ? 0 : (uint8_t)(a.b[i] & (0xff << (8 - bits)));
    }
    return k;
}

static ipAddr key_addr(const prefixKey &k) {
    ipAddr a;
    a.fam = k.fam;
    memcpy(a.b, k.a, 16);
    return a;
}

static std::string mac_text(const uint8_t m[6]) {
    char buf[18];
    snprintf(buf, sizeof(buf), "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
    return buf;
}

void model::cmd(const char *fmt, ...) {
    // Room for a group of kMaxGroupMembers members.
    char line[1280];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(line, sizeof(line) - 1, fmt, ap);
    va_end(ap);
    if (n < 0 || n >= (int)sizeof(line) - 1) return;  // cannot happen: every field is bounded
    line[n] = '\n';
    out->append(line, n + 1);
    commands++;
    if (sent) sent_note(*sent, line, (size_t)n);
}

void model::send_line(const std::string &line) {
    out->append(line).push_back('\n');
    commands++;
    if (sent) sent_note(*sent, line.data(), line.size());
}

void model::add_tap(int port, int vrf, int parent, int vid) {
    tapPort t;
    t.port = port;
    t.vrf = vrf;
    t.parent = parent;
    t.vid = vid;
    taps.push_back(t);
}

tapPort *model::tap_by_if(int ifindex) {
    // tap_gone resets a port's index to 0, so a lookup of 0 would otherwise match a port whose
    // device has disappeared.
    if (ifindex <= 0) return nullptr;
    for (auto &t : taps)
        if (t.ifindex == ifindex) return &t;
    return nullptr;
}

tapPort *model::tap_by_port(int port) {
    for (auto &t : taps)
        if (t.port == port) return &t;
    return nullptr;
}

// Tables learned from VRF device events take precedence; the configuration answers for the rest.
// on_route discards a route when the result is not positive.
int model::route_vrf(int table) const {
    auto it = tableVrf.find(table);
    if (it != tableVrf.end()) return it->second;
    return table_vrf(*cfg, table);
}

// Builds the key shared by the neighbour map, the gateway lookups and the reference counts. A
// link-local address is unique only on its link, so its key carries the interface; other addresses
// use 0 and are found whichever interface they were learned on.
neighKey model::gw_key(int vrf, const ipAddr &a, int ifindex) const {
    neighKey k;
    memset(&k, 0, sizeof(k));
    k.vrf = vrf;
    k.fam = a.fam;
    k.ifindex = link_local6(a) ? ifindex : 0;
    memcpy(k.a, a.b, 16);
    return k;
}

// ---- ports -----------------------------------------------------------

// Multicast and broadcast are for the kernel's protocols (ND, OSPF, RIP,
// DHCP ...): deliver them locally, which punts them unbudgeted.
static const struct {
    const char *addr;
    int len;
} kSetup[] = {{"224.0.0.0", 4}, {"255.255.255.255", 32}, {"ff00::", 8}};

void model::vrf_setup(int vrf) {
    if (!vrfsSetUp.insert(vrf).second) return;
    for (auto &p : kSetup) cmd("myaddr%d add %s %d 0 %d", strchr(p.addr, ':') ? 6 : 4, p.addr, p.len, vrf);
}

std::vector<prefixKey> model::setup_prefixes(int vrf) {
    std::vector<prefixKey> v;
    for (auto &p : kSetup) {
        ipAddr a;
        ip_parse(p.addr, a);
        v.push_back(pkey(vrf, a, p.len));
    }
    return v;
}

void model::port_setup(const tapPort &t) {
    if (t.parent >= 0) cmd("portvlan add %d %d %d", t.port, t.parent, t.vid);
    cmd("portvrf add %d %d", t.port, t.vrf);
    vrf_setup(t.vrf);
    if (t.parent < 0) cmd("mtu %d %d", t.port, t.mtu);
    // Larger packets than the link takes go to the kernel, which answers
    // them with Fragmentation Needed / Packet Too Big.
    cmd("pmtud4out add %d %d", t.port, t.mtu);
    cmd("pmtud6out add %d %d", t.port, t.mtu);
    // State and MTU of a subinterface are its parent's.
    if (t.parent < 0) cmd("state %d %d", t.port, t.up ? 1 : 0);
}

void model::on_link(const linkEv &e) {
    // Handled before the TAP lookup, since a VRF device need not be one of the ports and the
    // function returns early when no port matches.
    if (e.kind == "vrf" && e.vrfTable > 0) {
        auto it = cfg->vrfDevs.find(e.name);
        if (it != cfg->vrfDevs.end()) {
            if (e.del) tableVrf.erase(e.vrfTable);
            else tableVrf[e.vrfTable] = it->second;
        }
    }
    tapPort *t = tap_by_if(e.ifindex);
    if (t == nullptr) return;
    if (e.del) {
        tap_gone(e.ifindex);
        return;
    }
    bool up = (e.flags & IFF_UP) != 0;
    // Compared before the copy below overwrites the stored address.
    bool macChanged = e.hasMac && memcmp(e.mac, t->mac, 6) != 0;
    if (e.hasMac) memcpy(t->mac, e.mac, 6);
    if (!t->known) {
        // A new TAP reports itself down before we have brought it up:
        // telling the data plane would bounce the real port.
        if (!up) return;
        // From here on the port counts as known: later events send only differences, and replay
        // includes it. The first setup sends the complete configuration from the values just
        // stored.
        t->known = true;
        t->up = up;
        t->mtu = e.mtu;
        port_setup(*t);
        return;
    }
    if (up != t->up) {
        t->up = up;
        if (t->parent < 0) cmd("state %d %d", t->port, up ? 1 : 0);
    }
    if (e.mtu > 0 && e.mtu != t->mtu) {
        t->mtu = e.mtu;
        if (t->parent < 0) cmd("mtu %d %d", t->port, t->mtu);
        cmd("pmtud4out add %d %d", t->port, t->mtu);
        cmd("pmtud6out add %d %d", t->port, t->mtu);
    }
    if (macChanged)  // our source address in every neighbour of the port
        for (auto &[k, v] : neighs)
            if (v.ifindex == e.ifindex) send_neigh(k, v, false);
}

// ---- addresses -------------------------------------------------------

void model::on_addr(const addrEv &e) {
    tapPort *t = tap_by_if(e.ifindex);
    if (t == nullptr || (e.a.fam != 4 && e.a.fam != 6)) return;
    addrKey k;
    memset(&k, 0, sizeof(k));
    k.ifindex = e.ifindex;
    k.fam = e.a.fam;
    memcpy(k.a, e.a.b, 16);
    prefixKey hk = pkey(t->vrf, e.a, full_len(e.a.fam));
    auto it = addrs.find(k);
    if (!e.del) {
        if (it != addrs.end()) {
            it->second.gen = gen;
            return;
        }
        addrs.emplace(k, addrVal{t->vrf, gen});
        if (own[hk]++ == 0) copp_address(hk, true);
        emit_prefix(hk);
        return;
    }
    if (it == addrs.end()) return;
    addrs.erase(it);
    if (--own[hk] <= 0) {
        own.erase(hk);
        copp_address(hk, false);
    }
    emit_prefix(hk);
}

// ---- neighbours ------------------------------------------------------

// The neighbour's command as it stands, whatever was sent before (what an
// audit compares and repairs).
void model::neigh_cmd(const neighKey &k, const neighVal &v, bool del) {
    tapPort *t = tap_by_if(v.ifindex);
    const uint8_t zero[6]{};
    const uint8_t *src = t ? t->mac : zero;
    ipAddr a;
    a.fam = k.fam;
    memcpy(a.b, k.a, 16);
    cmd("neigh%d %s %d %s %s %d %s %d", k.fam, del ? "del" : "add", v.id, ip_text(a).c_str(), mac_text(v.mac).c_str(),
        k.vrf, mac_text(src).c_str(), v.port);
}

void model::send_neigh(const neighKey &k, neighVal &v, bool del) {
    if (!del) {
        // Never the same state twice in a row.
        tapPort *t = tap_by_if(v.ifindex);
        const uint8_t zero[6]{};
        const uint8_t *src = t ? t->mac : zero;
        if (v.sentPort == v.port && memcmp(v.sentMac, v.mac, 6) == 0 && memcmp(v.sentSrc, src, 6) == 0) return;
        v.sentPort = v.port;
        memcpy(v.sentMac, v.mac, 6);
        memcpy(v.sentSrc, src, 6);
    }
    neigh_cmd(k, v, del);
}

void model::flush_neighbours() {
    for (const neighKey &k : neighQueue) {
        auto it = neighs.find(k);
        if (it == neighs.end() || !it->second.queued) continue;  // gone meanwhile, its delete sent
        it->second.queued = false;
        send_neigh(k, it->second, false);
        ipAddr a;
        a.fam = k.fam;
        memcpy(a.b, k.a, 16);
        reclaim_own(k.vrf, a);
    }
    neighQueue.clear();
}

void model::remove_neigh(std::unordered_map<neighKey, neighVal, rawHash<neighKey>>::iterator it) {
    // Copied because the erase below destroys the entry, while the key is still needed afterwards.
    // The erase must precede emit_prefix and refresh_gateway: both look the neighbour up and would
    // otherwise announce it again or keep routing to its id.
    neighKey k = it->first;
    send_neigh(k, it->second, true);
    freeIds.push_back(it->second.id);
    neighs.erase(it);
    ipAddr a;
    a.fam = k.fam;
    memcpy(a.b, k.a, 16);
    // The delete took the host route with it; put back whatever else
    // claims that prefix.
    emit_prefix(pkey(k.vrf, a, full_len(k.fam)));
    refresh_gateway(k);
}

// A neighbour's host route must not stay over the router's own address.
void model::reclaim_own(int vrf, const ipAddr &a) {
    prefixKey hk = pkey(vrf, a, full_len(a.fam));
    if (own.count(hk)) emit_prefix(hk);
}

void model::on_neigh(const neighEv &e) {
    tapPort *t = tap_by_if(e.ifindex);
    if (t == nullptr || (e.a.fam != 4 && e.a.fam != 6) || multicast(e.a)) return;
    if (e.state & NUD_NOARP) return;
    neighKey k = gw_key(t->vrf, e.a, e.ifindex);
    const uint16_t usable = NUD_REACHABLE | NUD_STALE | NUD_DELAY | NUD_PROBE | NUD_PERMANENT;
    bool valid = !e.del && e.hasMac && (e.state & usable) != 0;
    auto it = neighs.find(k);
    if (!valid) {
        // A delete or a failed entry of another link leaves ours alone.
        if (it != neighs.end() && it->second.ifindex == e.ifindex) remove_neigh(it);
        return;
    }
    if (it != neighs.end()) {
        neighVal &v = it->second;
        v.gen = gen;
        if (memcmp(v.mac, e.mac, 6) == 0 && v.ifindex == e.ifindex) return;
        memcpy(v.mac, e.mac, 6);
        v.ifindex = e.ifindex;
        v.port = t->port;
        if (!v.queued) {
            v.queued = true;
            neighQueue.push_back(k);
        }
        return;
    }
    if (neighs.size() >= cfg->maxNeighbours) {
        refusedNeighbours++;
        return;
    }
    neighVal v;
    if (!freeIds.empty()) {
        v.id = freeIds.back();
        freeIds.pop_back();
    } else {
        v.id = nextId++;
    }
    v.ifindex = e.ifindex;
    v.port = t->port;
    memcpy(v.mac, e.mac, 6);
    v.gen = gen;
    send_neigh(k, neighs.emplace(k, v).first->second, false);
    reclaim_own(k.vrf, e.a);
    refresh_gateway(k);
}

const neighVal *model::neigh_of(int ifindex, const ipAddr &a) {
    tapPort *t = tap_by_if(ifindex);
    if (t == nullptr) return nullptr;
    auto it = neighs.find(gw_key(t->vrf, a, ifindex));
    return it != neighs.end() && it->second.ifindex == ifindex ? &it->second : nullptr;
}

// ---- routes ----------------------------------------------------------

// The group of a multipath route: one per (VRF, family, next hops with
// their weights), whatever the order the kernel lists them in.
static std::string hop_text(const nextHop &h) {
    return std::to_string(h.oif) + "/" + (h.gw.fam ? ip_text(h.gw) : "-") + "*" + std::to_string(h.weight);
}

static std::vector<nextHop> sorted_hops(std::vector<nextHop> hops) {
    std::sort(hops.begin(), hops.end(), [](const nextHop &a, const nextHop &b) { return hop_text(a) < hop_text(b); });
    return hops;
}

static std::string group_key(const prefixKey &k, const std::vector<nextHop> &sorted) {
    std::string key = std::to_string(k.vrf) + " " + std::to_string(k.fam);
    for (const nextHop &h : sorted) key += " " + hop_text(h);
    return key;
}

// A route through a group: each resolved gateway on a TAP is a member
// with its neighbour id and the kernel's weight; every other next hop
// (unresolved, or out of another device) is member 0, which hands its
// flows to the kernel, so that the kernel forwards them and resolves
// the gateway. False when no member is a neighbour: the kernel takes it
// all. The route keeps its group while its next hops stay the same, so a
// gateway that comes or goes moves only its own flows; a route whose
// next hops change takes the group along when no other route shares it.
bool model::emit_group_route(const prefixKey &k, const routeAlt &best, const std::string &was) {
    std::vector<nextHop> hops = sorted_hops(best.hops);
    std::string members;
    bool any = false;
    size_t n = 0;
    for (const nextHop &h : hops) {
        if (n++ == kMaxGroupMembers) break;
        int id = 0;
        if (h.gw.fam != 0 && tap_by_if(h.oif)) {
            auto nb = neighs.find(gw_key(k.vrf, h.gw, h.oif));
            if (nb != neighs.end()) id = nb->second.id;
        }
        any |= id != 0;
        members += " " + std::to_string(id) + ":" + std::to_string(h.weight);
    }
    if (!any) return false;
    std::string key = group_key(k, hops);
    auto g = groups.find(key);
    if (g == groups.end()) {
        auto old = was.empty() ? groups.end() : groups.find(was);
        groupVal v{0, 0, std::string()};
        if (old != groups.end() && old->second.refs == 1) {
            v = old->second;
            v.refs = 0;
            groups.erase(old);
        } else if (!freeGroupIds.empty()) {
            v.id = freeGroupIds.back();
            freeGroupIds.pop_back();
        } else {
            v.id = nextGroupId++;
        }
        g = groups.emplace(key, v).first;
    }
    groupVal &v = g->second;
    v.refs++;
    if (v.members != members) {
        cmd("nhgroup add %d%s", v.id, members.c_str());
        v.members = members;
    }
    cmd("route%d add %s %d %d 0 %d", k.fam, ip_text(key_addr(k)).c_str(), k.len, v.id, k.vrf);
    prefixGroup[k] = key;
    return true;
}

void model::release_group(const std::string &key) {
    auto g = groups.find(key);
    if (g == groups.end() || --g->second.refs > 0) return;
    cmd("nhgroup del %d", g->second.id);
    freeGroupIds.push_back(g->second.id);
    groups.erase(g);
}

// The prefix no longer goes through its group (sent after whatever
// replaced it, so that no packet meets a deleted group).
void model::unroute_group(const prefixKey &k) {
    auto it = prefixGroup.find(k);
    if (it == prefixGroup.end()) return;
    std::string key = it->second;
    prefixGroup.erase(it);
    release_group(key);
}

void model::emit_route(const prefixKey &k, const routeAlt *best) {
    ipAddr a = key_addr(k);
    std::string at = ip_text(a);
    auto pg = prefixGroup.find(k);
    std::string was = pg == prefixGroup.end() ? std::string() : pg->second;
    if (pg != prefixGroup.end()) prefixGroup.erase(pg);
    if (best == nullptr) {
        cmd("route%d del %s %d 0 0 %d", k.fam, at.c_str(), k.len, k.vrf);
    } else if (best->kind == ROUTE_DROP) {
        cmd("droproute%d add %s %d %d", k.fam, at.c_str(), k.len, k.vrf);
    } else if (!(best->kind == ROUTE_VIA && !best->hops.empty() && emit_group_route(k, *best, was))) {
        auto n = best->kind == ROUTE_VIA && best->hops.empty() ? neighs.find(gw_key(k.vrf, best->gw, best->oif))
                                                               : neighs.end();
        if (n != neighs.end()) cmd("route%d add %s %d %d 0 %d", k.fam, at.c_str(), k.len, n->second.id, k.vrf);
        // Delivered locally, the packet is punted without budget and the
        // kernel forwards it (resolving an unknown gateway on the way).
        else cmd("myaddr%d add %s %d 0 %d", k.fam, at.c_str(), k.len, k.vrf);
    }
    if (!was.empty()) release_group(was);
}

// One prefix of the data plane, from the highest claim on it: the router's
// own address, then a neighbour's host route, then a route.
void model::emit_prefix(const prefixKey &k) {
    ipAddr a = key_addr(k);
    if (k.len == full_len(k.fam)) {
        if (own.count(k)) {
            cmd("myaddr%d add %s %d 0 %d", k.fam, ip_text(a).c_str(), k.len, k.vrf);
            unroute_group(k);
            return;
        }
        if (!link_local6(a)) {
            auto n = neighs.find(gw_key(k.vrf, a, 0));
            if (n != neighs.end()) {
                // The prefix had another owner meanwhile: say it again.
                n->second.sentPort = -1;
                send_neigh(n->first, n->second, false);
                unroute_group(k);
                return;
            }
        }
    }
    auto r = routes.find(k);
    emit_route(k, r == routes.end() || r->second.alts.empty() ? nullptr : &r->second.alts[0]);
}

bool model::uses_gateway(int vrf, const routeAlt &a, const neighKey &g) const {
    if (a.kind != ROUTE_VIA) return false;
    if (a.hops.empty()) return gw_key(vrf, a.gw, a.oif) == g;
    for (const nextHop &h : a.hops)
        if (h.gw.fam != 0 && gw_key(vrf, h.gw, h.oif) == g) return true;
    return false;
}

// Counts the alternative's gateways (each next hop's) in gwRefs.
void model::gateway_refs(int vrf, const routeAlt &a, int delta) {
    if (a.kind != ROUTE_VIA) return;
    auto one = [&](const ipAddr &gw, int oif) {
        neighKey g = gw_key(vrf, gw, oif);
        int &c = gwRefs[g];
        c += delta;
        if (c <= 0) gwRefs.erase(g);
    };
    if (a.hops.empty()) one(a.gw, a.oif);
    for (const nextHop &h : a.hops)
        if (h.gw.fam != 0) one(h.gw, h.oif);
}

void model::refresh_gateway(const neighKey &g) {
    auto c = gwRefs.find(g);
    if (c == gwRefs.end() || c->second <= 0) return;
    for (auto &[k, s] : routes)
        if (uses_gateway(k.vrf, s.alts[0], g)) emit_prefix(k);
}

void model::drop_alt(const prefixKey &k, routeSet &s, size_t i) {
    gateway_refs(k.vrf, s.alts[i], -1);
    s.alts.erase(s.alts.begin() + (long)i);
    routeAlts--;
}

static bool device_route(const routeAlt &a) { return a.kind == ROUTE_KERNEL && a.gw.fam == 0; }

void model::on_route(const routeEv &e) {
    if (e.dst.fam != 4 && e.dst.fam != 6) return;
    routeKind kind;
    switch (e.type) {
        case RTN_UNICAST: {
            bool via = e.gw.fam != 0 && tap_by_if(e.oif);
            for (const nextHop &h : e.hops) via |= h.gw.fam != 0 && tap_by_if(h.oif);
            // An encapsulated route is the kernel's to forward: it adds the
            // encapsulation.
            kind = via && e.encap == 0 ? ROUTE_VIA : ROUTE_KERNEL;
            break;
        }
        case RTN_BLACKHOLE: kind = ROUTE_DROP; break;
        // The kernel answers these with ICMP errors of its own.
        case RTN_UNREACHABLE:
        case RTN_PROHIBIT: kind = ROUTE_KERNEL; break;
        default: return;  // local, broadcast, multicast: the addresses cover them
    }
    int vrf = route_vrf(e.table);
    if (vrf <= 0 || e.len < 0 || e.len > full_len(e.dst.fam)) return;
    prefixKey k = pkey(vrf, e.dst, e.len);
    auto it = routes.find(k);
    if (e.del) {
        if (it == routes.end()) return;
        routeSet &s = it->second;
        // Of device routes sharing a metric, the one of that device goes.
        size_t first = s.alts.size();
        for (size_t i = 0; i < s.alts.size(); i++)
            if (s.alts[i].metric == e.metric && (first == s.alts.size() || s.alts[i].oif == e.oif)) first = i;
        if (first == s.alts.size()) return;
        bool wasBest = first == 0;
        drop_alt(k, s, first);
        if (s.alts.empty()) routes.erase(it);
        if (wasBest) emit_prefix(k);
        return;
    }
    routeAlt alt{e.metric, gen, e.oif, (uint8_t)kind, e.gw, e.hops};
    if (it == routes.end()) {
        if (routeAlts >= cfg->maxRoutes) {
            refusedRoutes++;
            return;
        }
        it = routes.emplace(k, routeSet{}).first;
    }
    routeSet &s = it->second;
    bool wasBest = false;
    for (size_t i = 0; i < s.alts.size(); i++) {
        routeAlt &o = s.alts[i];
        if (o.metric != e.metric) continue;
        if (o.kind == alt.kind && o.oif == alt.oif && o.gw == alt.gw && o.hops == alt.hops) {
            o.gen = gen;  // unchanged: nothing to send
            return;
        }
        // The kernel keeps one such route per device (IPv6 fe80::/64 on
        // every link): they live side by side, they do not replace each other.
        if (device_route(o) && device_route(alt)) continue;
        wasBest = i == 0;
        drop_alt(k, s, i);
        break;
    }
    size_t pos = 0;
    while (pos < s.alts.size() && s.alts[pos].metric <= e.metric) pos++;
    s.alts.insert(s.alts.begin() + (long)pos, alt);
    routeAlts++;
    gateway_refs(vrf, alt, 1);
    if (pos == 0 || wasBest) emit_prefix(k);
}

// ---- whole-state operations -------------------------------------------

// Removes every address, neighbour and route alternative the predicates
// pick, and tells the data plane what then holds each affected prefix.
template <class A, class N, class R>
void model::forget(A addrGone, N neighGone, R altGone) {
    std::vector<addrEv> goneAddrs;
    for (auto &[k, v] : addrs)
        if (addrGone(k, v)) {
            addrEv e;
            e.del = true;
            e.ifindex = k.ifindex;
            e.a.fam = k.fam;
            memcpy(e.a.b, k.a, 16);
            goneAddrs.push_back(e);
        }
    for (auto &e : goneAddrs) on_addr(e);
    for (auto it = neighs.begin(); it != neighs.end();) {
        auto cur = it++;
        // remove_neigh may rewrite other entries but erases only this one.
        if (neighGone(cur->second)) remove_neigh(cur);
    }
    for (auto it = routes.begin(); it != routes.end();) {
        routeSet &s = it->second;
        bool bestGone = false;
        for (size_t i = s.alts.size(); i-- > 0;)
            if (altGone(s.alts[i])) {
                bestGone |= i == 0;
                drop_alt(it->first, s, i);
            }
        prefixKey k = it->first;
        if (s.alts.empty()) it = routes.erase(it);
        else ++it;
        if (bestGone) emit_prefix(k);
    }
}

void model::tap_gone(int ifindex) {
    forget([&](const addrKey &k, const addrVal &) { return k.ifindex == ifindex; },
           [&](const neighVal &v) { return v.ifindex == ifindex; },
           [&](const routeAlt &r) { return r.oif == ifindex; });
    // Must come after forget: on_addr ignores events whose interface matches no port, and
    // send_neigh reads the port's hardware address through the same lookup.
    if (tapPort *t = tap_by_if(ifindex)) {
        t->ifindex = 0;
        t->known = false;
    }
}

// Starts a resynchronisation. Entries announced again from now on get the new generation, so the
// full dump must be fed in before end_sync, which removes those still carrying an older one.
void model::begin_sync() { gen++; }

void model::end_sync() {
    forget([&](const addrKey &, const addrVal &v) { return v.gen != gen; },
           [&](const neighVal &v) { return v.gen != gen; }, [&](const routeAlt &r) { return r.gen != gen; });
}

void model::end_route_sync() {
    forget([](const addrKey &, const addrVal &) { return false; }, [](const neighVal &) { return false; },
           [&](const routeAlt &r) { return r.gen != gen; });
}

// Runs fn with the commands going to a scratch sink: neither sent nor counted.
template <class F>
static std::string dry_run(model &m, F fn) {
    std::string scratch, *saved = m.out;
    sentState *sent = m.sent;
    uint64_t commands = m.commands;
    m.out = &scratch;
    m.sent = nullptr;
    fn();
    m.out = saved;
    m.sent = sent;
    m.commands = commands;
    if (!scratch.empty() && scratch.back() == '\n') scratch.pop_back();
    return scratch;
}

void model::refresh_prefix(const prefixKey &k) {
    // As replay has it: the kernel's protocols first, any claim of the
    // prefix over them.
    bool setup = false;
    if (vrfsSetUp.count(k.vrf))
        for (auto &p : setup_prefixes(k.vrf)) setup |= p == k;
    bool claimed =
        routes.count(k) || own.count(k) || (k.len == full_len(k.fam) && neighs.count(gw_key(k.vrf, key_addr(k), 0)));
    if (setup && !claimed) cmd("myaddr%d add %s %d 0 %d", k.fam, ip_text(key_addr(k)).c_str(), k.len, k.vrf);
    else emit_prefix(k);
}

std::string model::desired_prefix(const prefixKey &k) {
    return dry_run(*this, [&] { refresh_prefix(k); });
}

void model::refresh_neigh(const neighKey &k, const neighVal &v) { neigh_cmd(k, v, false); }

std::string model::desired_neigh(const neighKey &k, const neighVal &v) {
    return dry_run(*this, [&] { neigh_cmd(k, v, false); });
}

void model::replay() {
    if (sent) sent_clear(*sent);  // a new data plane holds nothing
    vrfsSetUp.clear();
    // Every group goes out again with the first route through it.
    for (auto &[key, g] : groups) g.members.clear();
    for (auto &t : taps)
        if (t.known) port_setup(t);
    // Routes first, then the host routes of neighbours and addresses that
    // take precedence over a route of the same prefix.
    for (auto &[k, s] : routes) emit_route(k, &s.alts[0]);
    for (auto &[k, v] : neighs) {
        v.sentPort = -1;  // a new data plane knows nothing
        v.queued = false;
        send_neigh(k, v, false);
    }
    neighQueue.clear();
    for (auto &[k, n] : own) emit_prefix(k);
    for (auto &[k, slot] : coppSlot) copp_rules(k, slot, false);
}

}  // namespace cp
