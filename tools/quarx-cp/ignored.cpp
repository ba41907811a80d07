/*
 * Finds the kernel objects in netlink messages that quarx does not mirror, counts them by kind and
 * words a log line for the first object of each key. ignored_note passes a message to
 * ignored_classify, which picks the classifier by message type, and then updates the ignoredSet.
 * Rules, addresses and links are remembered by key, while the route kinds are plain counters.
 * ignored_begin_dump and ignored_end_dump go around a dump, whose own tallies replace the standing
 * figures at its end, so that missed events do not leave the counts wrong for good.
 */
#include "ignored.h"

#include <arpa/inet.h>
#include <linux/fib_rules.h>
#include <linux/if_link.h>
#include <linux/lwtunnel.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>

#include "rtnl.h"

namespace cp {

// Lines beyond this many distinct keys are not logged (a flood of rules
// must not flood the log); they are still counted.
constexpr size_t kMaxLogged = 256;

// Indexed by the IGN_ kind in ignored_summary, so the order here has to follow that of the kinds.
static const char *const kKindNames[IGN_KINDS] = {
    "policy rules",
    "routes with an encapsulation",
    "MPLS routes",
    "routes of unmirrored tables",
    "routes of unmapped types",
    "routes with an undescribed nexthop object",
    "addresses on other devices",
    "devices stacked on TAPs",
};

static std::string prefix_text(int family, const void *p, size_t n, int len) {
    char buf[INET6_ADDRSTRLEN] = "0.0.0.0";
    uint8_t a[16]{};
    size_t need = family == AF_INET6 ? 16 : 4;
    if (p != nullptr && n >= need) memcpy(a, p, need);
    inet_ntop(family == AF_INET6 ? AF_INET6 : AF_INET, a, buf, sizeof(buf));
    return std::string(buf) + "/" + std::to_string(len);
}

// Copies the value out, so that the attribute needs no alignment; one shorter than 4 bytes reads
// as 0.
static uint32_t u32at(const void *p, size_t n) {
    uint32_t v = 0;
    if (n >= 4) memcpy(&v, p, 4);
    return v;
}

static const char *encap_name(int t) {
    switch (t) {
        case LWTUNNEL_ENCAP_MPLS: return "mpls";
        case LWTUNNEL_ENCAP_IP: return "ip";
        case LWTUNNEL_ENCAP_ILA: return "ila";
        case LWTUNNEL_ENCAP_IP6: return "ip6";
        case LWTUNNEL_ENCAP_SEG6: return "seg6";
        case LWTUNNEL_ENCAP_BPF: return "bpf";
        case LWTUNNEL_ENCAP_SEG6_LOCAL: return "seg6local";
        case LWTUNNEL_ENCAP_RPL: return "rpl";
        case LWTUNNEL_ENCAP_IOAM6: return "ioam6";
        default: return "unknown";
    }
}

// Returns the encapsulation type of the route or of one of its next hops, 0 if there is none. When
// several are given, the last one read wins.
int route_encap(const nlmsghdr *h) {
    int encap = 0;
    each_attr(h, sizeof(rtmsg), [&](int type, const void *p, size_t n) {
        if (type == RTA_ENCAP_TYPE && n >= 2) {
            uint16_t t;
            memcpy(&t, p, 2);
            if (t != 0) encap = t;
        }
        if (type != RTA_MULTIPATH) return;
        // Each next hop carries attributes of its own, an encapsulation
        // among them.
        const char *b = static_cast<const char *>(p);
        for (size_t off = 0; off + sizeof(rtnexthop) <= n;) {
            const auto *nh = reinterpret_cast<const rtnexthop *>(b + off);
            // A length below the header's own size would keep the loop from advancing, and one
            // beyond the payload would read past it; both end the walk.
            if (nh->rtnh_len < sizeof(rtnexthop) || off + nh->rtnh_len > n) break;
            // Here a counts from the start of this next hop, not of the payload, so its bounds are
            // checked against rtnh_len.
            for (size_t a = RTNH_ALIGN(sizeof(rtnexthop)); a + sizeof(rtattr) <= nh->rtnh_len;) {
                const auto *at = reinterpret_cast<const rtattr *>(b + off + a);
                if (at->rta_len < sizeof(rtattr) || a + at->rta_len > nh->rtnh_len) break;
                // The type's upper bits are flags and are masked off before the comparison.
                // RTA_LENGTH(2) is 6: the 4 bytes of header and the 2 of the type.
                if ((at->rta_type & NLA_TYPE_MASK) == RTA_ENCAP_TYPE && at->rta_len >= RTA_LENGTH(2)) {
                    uint16_t t;
                    memcpy(&t, b + off + a + RTA_LENGTH(0), 2);
                    if (t != 0) encap = t;
                }
                a += RTA_ALIGN(at->rta_len);
            }
            // Next hops start on 4-byte boundaries, so the step is the length rounded up.
            off += RTNH_ALIGN(nh->rtnh_len);
        }
    });
    return encap;
}

// The rules every namespace starts with (and the one a VRF device adds)
// only say "route by the tables", which is what quarx does.
static bool rule_classify(const nlmsghdr *h, ignoredObj &o) {
    if (h->nlmsg_len < NLMSG_LENGTH(sizeof(fib_rule_hdr))) return false;
    const auto *r = static_cast<const fib_rule_hdr *>(NLMSG_DATA(h));
    if (r->family != AF_INET && r->family != AF_INET6) return false;
    // The header's table field has only 8 bits; an FRA_TABLE attribute replaces it and can carry
    // numbers above 255.
    uint32_t prio = 0, table = r->table, fwmark = 0;
    bool selectors = r->tos != 0 || (r->flags & FIB_RULE_INVERT) != 0, l3mdev = false;
    std::string from, to, iif, oif;
    each_attr(h, sizeof(fib_rule_hdr), [&](int type, const void *p, size_t n) {
        switch (type) {
            case FRA_PRIORITY: prio = u32at(p, n); break;
            case FRA_TABLE: table = u32at(p, n); break;
            case FRA_SRC: from = prefix_text(r->family, p, n, r->src_len); break;
            case FRA_DST: to = prefix_text(r->family, p, n, r->dst_len); break;
            case FRA_IIFNAME: iif.assign(static_cast<const char *>(p), strnlen(static_cast<const char *>(p), n)); break;
            case FRA_OIFNAME: oif.assign(static_cast<const char *>(p), strnlen(static_cast<const char *>(p), n)); break;
            case FRA_FWMARK:
                fwmark = u32at(p, n);
                // Set apart from the value, so a rule that matches mark 0 still counts as having a
                // selector.
                selectors = true;
                break;
            case FRA_L3MDEV: l3mdev = n >= 1 && *static_cast<const uint8_t *>(p) != 0; break;
            // These selectors are noted but not spelled out. A rule with nothing else to show gets
            // the words (other selectors) below, so that it does not read as matching all packets.
            case FRA_UID_RANGE:
            case FRA_IP_PROTO:
            case FRA_SPORT_RANGE:
            case FRA_DPORT_RANGE:
            case FRA_TUN_ID:
            case FRA_FLOW: selectors = true; break;
        }
    });
    selectors |= !from.empty() || !to.empty() || !iif.empty() || !oif.empty();
    if (l3mdev) return false;
    // Priority, table and the lack of selectors must all fit. A rule at 32766 that looks up the
    // main table but names an input interface is reported.
    if (!selectors && r->action == FR_ACT_TO_TBL &&
        ((prio == 0 && table == RT_TABLE_LOCAL) || (prio == 32766 && table == RT_TABLE_MAIN) ||
         (prio == 32767 && table == RT_TABLE_DEFAULT)))
        return false;
    std::string t = std::string(r->family == AF_INET6 ? "ipv6" : "ipv4") + " policy rule " + std::to_string(prio) + ":";
    if (r->flags & FIB_RULE_INVERT) t += " not";
    if (!from.empty()) t += " from " + from;
    if (!to.empty()) t += " to " + to;
    if (!iif.empty()) t += " iif " + iif;
    if (!oif.empty()) t += " oif " + oif;
    if (fwmark) t += " fwmark " + std::to_string(fwmark);
    if (r->tos) t += " tos " + std::to_string(r->tos);
    bool shown = !from.empty() || !to.empty() || !iif.empty() || !oif.empty() || fwmark || r->tos;
    if (!shown) t += selectors ? " (other selectors)" : " from all";
    switch (r->action) {
        case FR_ACT_TO_TBL: t += " lookup " + std::to_string(table); break;
        case FR_ACT_GOTO: t += " goto"; break;
        case FR_ACT_BLACKHOLE: t += " blackhole"; break;
        case FR_ACT_UNREACHABLE: t += " unreachable"; break;
        case FR_ACT_PROHIBIT: t += " prohibit"; break;
        default: t += " action " + std::to_string(r->action); break;
    }
    o.kind = IGN_RULE;
    o.del = h->nlmsg_type == RTM_DELRULE;
    // The whole text is the key, so a deletion has to build the same text as the addition for
    // ignored_note to find the entry. An IPv4 rule with priority 100, mark 5 and table 200
    // becomes: ipv4 policy rule 100: fwmark 5 lookup 200.
    o.key = t;
    o.what = t + " (quarx routes by the destination in the port's VRF only)";
    return true;
}

// Returns false for the routes that are mirrored or of no concern, and otherwise fills in o. The
// order matters: MPLS is settled before the family check that would drop it, and the table before
// the type, so a route in an unmapped table is reported for its table whatever its type.
static bool route_classify(const model &m, const nlmsghdr *h, ignoredObj &o) {
    if (h->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) return false;
    const auto *rt = static_cast<const rtmsg *>(NLMSG_DATA(h));
    // Cloned entries are results of route lookups, not routes that somebody configured.
    if (rt->rtm_flags & RTM_F_CLONED) return false;
    o.del = h->nlmsg_type == RTM_DELROUTE;
    uint32_t table = rt->rtm_table, nhid = 0;
    const void *dst = nullptr;
    size_t dstLen = 0;
    // Tells whether the message spells out a next hop itself; only a route without one is reported
    // for its nexthop object below.
    bool nexthop = false;
    each_attr(h, sizeof(rtmsg), [&](int type, const void *p, size_t n) {
        switch (type) {
            case RTA_TABLE: table = u32at(p, n); break;
            case RTA_DST:
                dst = p;
                dstLen = n;
                break;
            case RTA_NH_ID: nhid = u32at(p, n); break;
            case RTA_GATEWAY:
            case RTA_VIA:
            case RTA_OIF:
            case RTA_MULTIPATH: nexthop = true; break;
        }
    });
    if (rt->rtm_family == AF_MPLS) {
        // A label route: the label is the top 20 bits of the stack entry.
        uint32_t label = 0;
        if (dst != nullptr && dstLen >= 3) {
            const auto *b = static_cast<const uint8_t *>(dst);
            // The bytes 00 06 40 give 0, 6 << 4 = 96 and 0x40 >> 4 = 4, together label 100.
            label = (uint32_t)b[0] << 12 | (uint32_t)b[1] << 4 | b[2] >> 4;
        }
        o.kind = IGN_MPLS;
        // One key serves all label routes, so the first is logged as the example and the others
        // are only counted.
        o.key = "mpls";
        o.what = "MPLS routes, label " + std::to_string(label) + " first (quarx-cp maps no labels)";
        return true;
    }
    if (rt->rtm_family != AF_INET && rt->rtm_family != AF_INET6) return false;
    // The local table holds the kernel's own addresses, which the
    // addresses already give quarx.
    if (table == RT_TABLE_LOCAL) return false;
    std::string at = prefix_text(rt->rtm_family, dst, dstLen, rt->rtm_dst_len) + " table " + std::to_string(table);
    auto v = m.tableVrf.find((int)table);
    // A table known to the model takes precedence over the configuration; with neither, vrf is 0
    // and the route counts as unmirrored.
    int vrf = v != m.tableVrf.end() ? v->second : m.cfg ? table_vrf(*m.cfg, (int)table) : 0;
    if (vrf <= 0) {
        o.kind = IGN_TABLE;
        o.key = "table " + std::to_string(table);
        o.what = "routes of kernel table " + std::to_string(table) + ", " + at + " first (no VRF is fed from it)";
        return true;
    }
    switch (rt->rtm_type) {
        case RTN_UNICAST:
            // Tested before the nexthop object, so a route that has both is reported for its
            // encapsulation.
            if (int e = route_encap(h)) {
                o.kind = IGN_ENCAP;
                o.key = std::string("encap ") + encap_name(e);
                o.what = std::string("the encapsulation of routes with encap ") + encap_name(e) + ", " + at +
                         " first (quarx hands their packets to the kernel)";
                return true;
            }
            if (nhid != 0 && !nexthop) {
                o.kind = IGN_NHID;
                o.key = "nhid";
                o.what = "the next hops of routes via nexthop objects, " + at + " (nhid " + std::to_string(nhid) +
                         ") first: the kernel does not describe them (net.ipv4.nexthop_compat_mode is 0); quarx hands "
                         "their packets to the kernel";
                return true;
            }
            return false;
        case RTN_BLACKHOLE:
        case RTN_UNREACHABLE:
        case RTN_PROHIBIT:
        case RTN_LOCAL:  // a VRF's own addresses live in its table
        case RTN_BROADCAST:
        case RTN_ANYCAST:
        case RTN_MULTICAST: return false;
        default: {
            // Indexed by the RTN_ value: 9 gives throw, and 12, past the end, is written as type
            // 12.
            static const char *const names[] = {"unspec",   "unicast",   "local",     "broadcast",
                                                "anycast",  "multicast", "blackhole", "unreachable",
                                                "prohibit", "throw",     "nat",       "xresolve"};
            std::string name = rt->rtm_type < sizeof(names) / sizeof(names[0]) ? names[rt->rtm_type]
                                                                               : "type " + std::to_string(rt->rtm_type);
            o.kind = IGN_TYPE;
            o.key = name;
            o.what = name + " routes, " + at + " first (quarx has no such route)";
            return true;
        }
    }
}

static bool is_tap(const model &m, int ifindex) {
    // An ifindex of 0 or less never matches. Without that test, a device with no lower link would
    // match a TAP that has no interface yet.
    for (auto &t : m.taps)
        if (ifindex > 0 && t.ifindex == ifindex) return true;
    return false;
}

// The router's own addresses reach quarx only from the TAPs; one on a
// loopback or dummy device is the kernel's alone.
static bool addr_classify(const model &m, const nlmsghdr *h, ignoredObj &o) {
    addrEv e;
    if (!parse_addr(h, e) || is_tap(m, e.ifindex)) return false;
    bool loopback = e.a.fam == 4 ? e.a.b[0] == 127 : memcmp(e.a.b, "\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\1", 16) == 0;
    // Tests the first ten bits, fe80::/10: a second byte of 0xbf still passes, 0xc0 does not.
    bool linkLocal = e.a.fam == 6 && e.a.b[0] == 0xfe && (e.a.b[1] & 0xc0) == 0x80;
    if (loopback || linkLocal) return false;
    o.kind = IGN_ADDR;
    o.del = e.del;
    std::string a = ip_text(e.a) + "/" + std::to_string(e.plen) + " on ifindex " + std::to_string(e.ifindex);
    o.key = "address " + a;
    o.what = "address " + a + " (not a TAP: quarx does not deliver it to the kernel)";
    return true;
}

static bool link_classify(const model &m, const nlmsghdr *h, ignoredObj &o) {
    linkEv e;
    if (!parse_link(h, e) || is_tap(m, e.ifindex)) return false;
    int lower = 0;
    each_attr(h, sizeof(ifinfomsg), [&](int type, const void *p, size_t n) {
        if (type == IFLA_LINK && n >= 4) memcpy(&lower, p, 4);
    });
    // Only a device directly on a TAP counts; for one stacked on top of that device, lower is not
    // a TAP and nothing is reported.
    if (!is_tap(m, lower)) return false;
    o.kind = IGN_LINK;
    o.del = e.del;
    o.key = "link " + e.name;
    o.what = "link " + e.name + " (" + (e.kind.empty() ? "a device" : e.kind) + " on TAP ifindex " +
             std::to_string(lower) + "; quarx has no such port: mirror VLANs with --vlan)";
    return true;
}

// On false the contents of o mean nothing, as a classifier may have set some fields before
// deciding.
bool ignored_classify(const model &m, const nlmsghdr *h, ignoredObj &o) {
    o = ignoredObj{};
    switch (h->nlmsg_type) {
        case RTM_NEWADDR:
        case RTM_DELADDR: return addr_classify(m, h, o);
        case RTM_NEWLINK:
        case RTM_DELLINK: return link_classify(m, h, o);
        case RTM_NEWRULE:
        case RTM_DELRULE: return rule_classify(h, o);
        case RTM_NEWROUTE:
        case RTM_DELROUTE: return route_classify(m, h, o);
    }
    return false;
}

// True for the kinds whose key names a single object, so that they can be tracked one by one. A
// route kind's key, such as a table's, stands for many routes, which can only be counted.
static bool rule_kind(int k) { return k == IGN_RULE || k == IGN_ADDR || k == IGN_LINK; }

// Counts afresh from present instead of adjusting by one, so an object announced again does not
// count twice. The route kinds keep their figures.
static void count_present(ignoredSet &s) {
    for (int k = 0; k < IGN_KINDS; k++)
        if (rule_kind(k)) s.now[k] = 0;
    for (auto &[key, kind] : s.present) s.now[kind]++;
}

// Returns true only when line holds something to log. The counts are updated first, so an object
// whose key was logged before, or that comes after the log is full, is still counted.
bool ignored_note(ignoredSet &s, const model &m, const nlmsghdr *h, bool fromDump, std::string &line) {
    ignoredObj o;
    if (!ignored_classify(m, h, o)) return false;
    if (rule_kind(o.kind)) {
        if (fromDump && s.dumpRules) s.tallied[o.key] = o.kind;
        if (o.del) s.present.erase(o.key);
        else s.present[o.key] = o.kind;
        count_present(s);
    } else if (fromDump) {
        // During a dump the routes go to the tally alone; now keeps the old figure until
        // ignored_end_dump.
        s.tally[o.kind]++;
    } else if (o.del) {
        // Stops at 0, since a deletion may be for a route that was never counted.
        if (s.now[o.kind] > 0) s.now[o.kind]--;
        return false;
    } else {
        s.now[o.kind]++;
    }
    // Keys stay in logged after a deletion, so an object that comes and goes is logged the first
    // time only.
    if (o.del || s.logged.count(o.key) || s.logged.size() >= kMaxLogged) return false;
    s.logged.insert(o.key);
    line = "not mirrored: " + o.what;
    // The 256th line is the last one and says so itself.
    if (s.logged.size() == kMaxLogged) line += "; further kinds are counted, not logged";
    return true;
}

void ignored_begin_dump(ignoredSet &s, bool rules, bool routes) {
    s.dumpRules = rules;
    s.dumpRoutes = routes;
    // Clears only the tallies this dump will fill; the kinds it does not cover are left as they
    // are.
    for (int k = 0; k < IGN_KINDS; k++)
        if (rule_kind(k) ? rules : routes) s.tally[k] = 0;
    s.tallied.clear();
}

void ignored_end_dump(ignoredSet &s) {
    // Only the kinds that were dumped take over their tally; after a dump of the routes alone, the
    // rules, addresses and links stay as they were.
    for (int k = 0; k < IGN_KINDS; k++)
        if (!rule_kind(k) && s.dumpRoutes) s.now[k] = s.tally[k];
    if (s.dumpRules) {
        // What the dump did not mention is gone (its event may have been lost).
        s.present.swap(s.tallied);
        s.tallied.clear();
        count_present(s);
    }
    // With both flags off, another call without a new dump changes nothing.
    s.dumpRules = s.dumpRoutes = false;
}

// Kinds at 0 are left out, so the text is empty when nothing is ignored. Two rules and three MPLS
// routes give: 2 policy rules, 3 MPLS routes.
std::string ignored_summary(const ignoredSet &s) {
    std::string t;
    for (int k = 0; k < IGN_KINDS; k++)
        if (s.now[k] > 0) t += (t.empty() ? "" : ", ") + std::to_string(s.now[k]) + " " + kKindNames[k];
    return t;
}

}  // namespace cp
