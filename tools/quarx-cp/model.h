// The controller's picture of the kernel's routing state (addresses,
// neighbours, routes of the mirrored TAPs and tables) and the data-plane
// commands that keep quarx equal to it. Fed by rtnetlink events; every
// change it makes to the picture is written to the command sink at once, so
// a whole table streams out without waiting per route.
#pragma once

#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "config.h"

namespace cp {

struct ipAddr {
    uint8_t fam = 0;  // 4 or 6
    uint8_t b[16]{};  // IPv4 in the first four bytes
    bool operator==(const ipAddr &o) const { return fam == o.fam && memcmp(b, o.b, 16) == 0; }
};
std::string ip_text(const ipAddr &a);
bool ip_parse(const std::string &text, ipAddr &a);

struct linkEv {
    bool del = false;
    int ifindex = 0;
    std::string name;
    unsigned flags = 0;
    int mtu = 0;
    uint8_t mac[6]{};
    bool hasMac = false;
    std::string kind;  // "vrf", "tun", ... from the link info
    int vrfTable = 0;  // for a VRF device
};

struct addrEv {
    bool del = false;
    int ifindex = 0;
    ipAddr a;
    int plen = 0;
};

struct neighEv {
    bool del = false;
    int ifindex = 0;
    ipAddr a;
    uint16_t state = 0;
    uint8_t mac[6]{};
    bool hasMac = false;
};

// One next hop of a multipath route: the kernel's weight is its
// rtnh_hops + 1.
struct nextHop {
    int oif = 0;
    ipAddr gw;
    int weight = 1;
    bool operator==(const nextHop &o) const { return oif == o.oif && gw == o.gw && weight == o.weight; }
};

struct routeEv {
    bool del = false;
    int table = 0;
    ipAddr dst;
    int len = 0;
    int type = 0;  // RTN_*
    uint32_t metric = 0;
    int oif = 0;                // the first next hop's, for a multipath route
    ipAddr gw;                  // fam 0: no gateway
    int encap = 0;              // LWTUNNEL_ENCAP_*: the kernel must add it, so it forwards
    std::vector<nextHop> hops;  // every next hop of a multipath route; empty for one
};

// One mirrored data-plane port.
struct tapPort {
    int port = -1;
    int parent = -1;  // a subinterface's data-plane port; -1 for a port itself
    int vid = 0;
    int vrf = 1;
    int ifindex = 0;     // 0 while the TAP does not exist
    bool known = false;  // its first link message has been seen
    bool up = false;
    int mtu = 0;
    uint8_t mac[6]{};
};

struct prefixKey {
    int32_t vrf;
    uint8_t fam, len, pad[2];
    uint8_t a[16];
    bool operator==(const prefixKey &o) const { return memcmp(this, &o, sizeof(*this)) == 0; }
};
// A neighbour is one (VRF, address); a link-local address is only unique
// on its link, so its key carries the interface too.
struct neighKey {
    int32_t vrf;
    int32_t ifindex;
    uint8_t fam, pad[3];
    uint8_t a[16];
    bool operator==(const neighKey &o) const { return memcmp(this, &o, sizeof(*this)) == 0; }
};
struct addrKey {
    int32_t ifindex;
    uint8_t fam, pad[3];
    uint8_t a[16];
    bool operator==(const addrKey &o) const { return memcmp(this, &o, sizeof(*this)) == 0; }
};
template <class K>
struct rawHash {
    size_t operator()(const K &k) const {
        // FNV-1a over the key's bytes; keys are zero-padded.
        const auto *p = reinterpret_cast<const uint8_t *>(&k);
        uint64_t h = 1469598103934665603ull;
        for (size_t i = 0; i < sizeof(K); i++) h = (h ^ p[i]) * 1099511628211ull;
        return (size_t)(h ^ (h >> 29));
    }
};

enum routeKind : uint8_t {
    ROUTE_VIA = 1,     // to a gateway on a TAP: the gateway's neighbour once resolved
    ROUTE_KERNEL = 2,  // the kernel forwards it (connected prefix, other devices, unreachable)
    ROUTE_DROP = 3,    // blackhole
};
struct routeAlt {
    uint32_t metric;
    uint32_t gen;
    int32_t oif;
    uint8_t kind;
    ipAddr gw;
    std::vector<nextHop> hops;  // a multipath route's (gw and oif are the first's)
};
struct routeSet {
    std::vector<routeAlt> alts;  // sorted by metric; the first one is installed
};

struct neighVal {
    int id;
    int ifindex;
    int port;
    uint8_t mac[6];
    uint32_t gen;
    // What the data plane was last told ("add" with these; sentPort -1:
    // nothing yet), and whether a change waits for the next flush.
    int sentPort = -1;
    uint8_t sentMac[6]{}, sentSrc[6]{};
    bool queued = false;
};
struct addrVal {
    int vrf;
    uint32_t gen;
};

constexpr int kFirstNeighId = 4096;
// Next-hop group ids: the data plane reads a route's next hop from here on
// as a group.
constexpr int kFirstGroupId = 1 << 30;
constexpr size_t kMaxGroupMembers = 64;

// A next-hop group of the data plane for one set of next hops (VRF,
// family, the kernel's hops and weights), shared by the routes that have
// that set; members is the list last sent.
struct groupVal {
    int id;
    int refs;
    std::string members;
};

struct sentState;

struct model {
    const config *cfg = nullptr;
    std::string *out = nullptr;  // command sink, one line per command
    std::vector<tapPort> taps;
    std::unordered_map<int, int> tableVrf;  // tables of configured Linux VRF devices
    std::set<int> vrfsSetUp;                // VRFs whose multicast/broadcast punts are installed

    std::unordered_map<addrKey, addrVal, rawHash<addrKey>> addrs;
    std::unordered_map<prefixKey, int, rawHash<prefixKey>> own;  // host prefix -> number of addresses
    std::unordered_map<neighKey, neighVal, rawHash<neighKey>> neighs;
    std::unordered_map<neighKey, int, rawHash<neighKey>> gwRefs;  // route alternatives via each gateway
    std::unordered_map<prefixKey, routeSet, rawHash<prefixKey>> routes;
    size_t routeAlts = 0;
    std::vector<int> freeIds;
    std::vector<neighKey> neighQueue;                                 // neighbours with a change to flush
    std::unordered_map<prefixKey, int, rawHash<prefixKey>> coppSlot;  // own address -> its policing rules' slot
    std::vector<int> coppFree;                                        // slots to reuse, per VRF and family alike
    int coppNext = 0;
    int nextId = kFirstNeighId;
    std::unordered_map<std::string, groupVal> groups;                            // by group_key
    std::unordered_map<prefixKey, std::string, rawHash<prefixKey>> prefixGroup;  // routes sent via a group
    std::vector<int> freeGroupIds;
    int nextGroupId = kFirstGroupId;
    uint32_t gen = 1;

    sentState *sent = nullptr;  // set: what the data plane was told is kept (see sent.h)
    uint64_t commands = 0;
    uint64_t refusedRoutes = 0, refusedNeighbours = 0;

    void add_tap(int port, int vrf, int parent = -1, int vid = 0);
    tapPort *tap_by_if(int ifindex);
    tapPort *tap_by_port(int port);

    void on_link(const linkEv &e);
    void on_addr(const addrEv &e);
    void on_neigh(const neighEv &e);
    void on_route(const routeEv &e);
    // The neighbour quarx holds for the kernel's entry of address a on a
    // TAP; nullptr when it holds none.
    const neighVal *neigh_of(int ifindex, const ipAddr &a);
    // Forget everything the kernel held on a TAP that disappeared.
    void tap_gone(int ifindex);

    // A resync: every entry the following dump does not mention again is
    // removed at end_sync.
    void begin_sync();
    void end_sync();
    // The same for a dump of the routes alone: only routes are removed.
    void end_route_sync();
    // Send the whole picture to a data plane that just connected.
    void replay();
    // A known neighbour's new MAC address or port waits here, so a storm
    // of changes (an address claimed by ever other MACs) costs one command
    // per neighbour and flush, and none when it ends where it began. The
    // caller flushes on a clock.
    void flush_neighbours();

    // What the data plane should hold for a prefix or a neighbour: the
    // command that sets it ("route4 del ..." when nothing claims a prefix),
    // made but not sent. refresh_* send it; send_line sends a line as is.
    std::string desired_prefix(const prefixKey &k);
    std::string desired_neigh(const neighKey &k, const neighVal &v);
    void refresh_prefix(const prefixKey &k);
    void refresh_neigh(const neighKey &k, const neighVal &v);
    void send_line(const std::string &line);
    // The prefixes every VRF in vrfsSetUp holds for the kernel's protocols.
    static std::vector<prefixKey> setup_prefixes(int vrf);

private:
    void cmd(const char *fmt, ...) __attribute__((format(printf, 2, 3)));
    void port_setup(const tapPort &t);
    void vrf_setup(int vrf);
    // Control-plane policing of one own address (copp.cpp).
    void copp_address(const prefixKey &k, bool add);
    void copp_rules(const prefixKey &k, int slot, bool del);
    void neigh_cmd(const neighKey &k, const neighVal &v, bool del);
    void send_neigh(const neighKey &k, neighVal &v, bool del);
    void emit_prefix(const prefixKey &k);
    void emit_route(const prefixKey &k, const routeAlt *best);
    void refresh_gateway(const neighKey &k);
    bool uses_gateway(int vrf, const routeAlt &a, const neighKey &g) const;
    void gateway_refs(int vrf, const routeAlt &a, int delta);
    bool emit_group_route(const prefixKey &k, const routeAlt &best, const std::string &was);
    void release_group(const std::string &key);
    void unroute_group(const prefixKey &k);
    void reclaim_own(int vrf, const ipAddr &a);
    template <class A, class N, class R>
    void forget(A addrGone, N neighGone, R altGone);
    void drop_alt(const prefixKey &k, routeSet &s, size_t i);
    void remove_neigh(std::unordered_map<neighKey, neighVal, rawHash<neighKey>>::iterator it);
    int route_vrf(int table) const;
    neighKey gw_key(int vrf, const ipAddr &a, int ifindex) const;
};

}  // namespace cp
