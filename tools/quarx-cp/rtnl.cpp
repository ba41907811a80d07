/*
 * Opens a route netlink socket, asks the kernel for dumps over it, and turns each message into a
 * link, address, neighbour or route event for the model. rtnl_apply picks the decoder by message
 * type; a decoder checks type and length, then fills the event from the fixed header and from the
 * attributes each_attr hands to its lambda. Dump replies and live notifications have the same
 * form, so one path serves both.
 */
#include "rtnl.h"

#include "ignored.h"

#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/neighbour.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

namespace cp {

// The groups are joined here, before a dump can be requested on the descriptor, so a change made
// while a dump runs is still reported.
int rtnl_open(int rcvbuf, std::string &err) {
    int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) {
        err = std::string("cannot open a netlink socket: ") + strerror(errno);
        return -1;
    }
    // Bursts of route changes must not overrun us; if they still do, the
    // overrun is noticed (ENOBUFS) and answered by a full dump.
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &rcvbuf, sizeof(rcvbuf)) != 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf));
    sockaddr_nl sa{};
    sa.nl_family = AF_NETLINK;
    sa.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_NEIGH | RTMGRP_IPV4_ROUTE |
                   RTMGRP_IPV6_ROUTE | RTMGRP_IPV4_RULE | 1u << (RTNLGRP_IPV6_RULE - 1) |
                   1u << (RTNLGRP_MPLS_ROUTE - 1);  // rules and label routes: only to say they are ignored
    if (bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) != 0) {
        // errno is read before close(), which may overwrite it.
        err = std::string("cannot bind the netlink socket: ") + strerror(errno);
        close(fd);
        return -1;
    }
    // Nexthop objects (a group beyond the bitmask): only to see one deleted.
    int nhGroup = RTNLGRP_NEXTHOP;
    // The result is not checked: if the kernel has no such group, the socket still serves the
    // groups bound above.
    setsockopt(fd, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, &nhGroup, sizeof(nhGroup));
    return fd;
}

// Only sends the request; the answers arrive on fd later, carrying seq, by which they can be told
// from notifications.
bool rtnl_dump(int fd, int type, uint32_t seq) {
    struct {
        nlmsghdr h;
        union {
            ifinfomsg link;
            ifaddrmsg addr;
            ndmsg neigh;
            rtmsg route;
        };
    } req{};
    // nlmsg_len must cover the header of this dump type, not the whole union: 16 + 16 = 32 bytes
    // for links, 16 + 12 = 28 for routes. The zeroed family field is AF_UNSPEC, meaning every
    // family.
    size_t body = type == RTM_GETLINK    ? sizeof(ifinfomsg)
                  : type == RTM_GETADDR  ? sizeof(ifaddrmsg)
                  : type == RTM_GETNEIGH ? sizeof(ndmsg)
                                         : sizeof(rtmsg);
    req.h.nlmsg_len = NLMSG_LENGTH(body);
    req.h.nlmsg_type = (uint16_t)type;
    req.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    req.h.nlmsg_seq = seq;
    sockaddr_nl sa{};
    sa.nl_family = AF_NETLINK;
    return sendto(fd, &req, req.h.nlmsg_len, 0, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) ==
           (ssize_t)req.h.nlmsg_len;
}

// Clears a first, so a.fam is 0 after a failure, which parse_addr and parse_neigh take as no
// address. The length tests keep the copy inside the attribute.
static bool take_ip(int family, const void *p, size_t n, ipAddr &a) {
    a = ipAddr{};
    if (family == AF_INET && n >= 4) {
        a.fam = 4;
        memcpy(a.b, p, 4);
        return true;
    }
    if (family == AF_INET6 && n >= 16) {
        a.fam = 6;
        memcpy(a.b, p, 16);
        return true;
    }
    return false;
}

// Attribute integers are in host byte order; a payload under 4 bytes reads as 0.
static uint32_t u32(const void *p, size_t n) {
    uint32_t v = 0;
    if (n >= 4) memcpy(&v, p, 4);
    return v;
}

bool parse_link(const nlmsghdr *h, linkEv &e) {
    if (h->nlmsg_type != RTM_NEWLINK && h->nlmsg_type != RTM_DELLINK) return false;
    if (h->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) return false;
    const auto *ifi = static_cast<const ifinfomsg *>(NLMSG_DATA(h));
    e = linkEv{};
    e.del = h->nlmsg_type == RTM_DELLINK;
    e.ifindex = ifi->ifi_index;
    e.flags = ifi->ifi_flags;
    return each_attr(h, sizeof(ifinfomsg), [&](int type, const void *p, size_t n) {
        switch (type) {
            case IFLA_IFNAME:
                // The copy stops at a NUL or at n, whichever comes first, as the payload need not
                // be terminated.
                e.name.assign(static_cast<const char *>(p), strnlen(static_cast<const char *>(p), n));
                break;
            case IFLA_MTU: e.mtu = (int)u32(p, n); break;
            case IFLA_ADDRESS:
                if (n == 6) {
                    memcpy(e.mac, p, 6);
                    e.hasMac = true;
                }
                break;
            case IFLA_LINKINFO: {
                // Nested: IFLA_INFO_KIND, and for a VRF device its table.
                size_t off = 0;
                const char *b = static_cast<const char *>(p);
                while (off + sizeof(rtattr) <= n) {
                    const auto *a = reinterpret_cast<const rtattr *>(b + off);
                    // A length of 0 would never move off forward, one of 1 to 3 would make dn wrap
                    // around, and one past n would read outside the payload.
                    if (a->rta_len < sizeof(rtattr) || off + a->rta_len > n) break;
                    const char *d = b + off + RTA_LENGTH(0);
                    size_t dn = a->rta_len - RTA_LENGTH(0);
                    // The mask strips flag bits such as NLA_F_NESTED; a flagged type would
                    // otherwise match nothing.
                    if ((a->rta_type & NLA_TYPE_MASK) == IFLA_INFO_KIND) e.kind.assign(d, strnlen(d, dn));
                    if ((a->rta_type & NLA_TYPE_MASK) == IFLA_INFO_DATA) {
                        size_t o2 = 0;
                        while (o2 + sizeof(rtattr) <= dn) {
                            const auto *a2 = reinterpret_cast<const rtattr *>(d + o2);
                            if (a2->rta_len < sizeof(rtattr) || o2 + a2->rta_len > dn) break;
                            if ((a2->rta_type & NLA_TYPE_MASK) == IFLA_VRF_TABLE)
                                e.vrfTable = (int)u32(d + o2 + RTA_LENGTH(0), a2->rta_len - RTA_LENGTH(0));
                            o2 += RTA_ALIGN(a2->rta_len);
                        }
                    }
                    off += RTA_ALIGN(a->rta_len);
                }
                break;
            }
        }
    });
}

bool parse_addr(const nlmsghdr *h, addrEv &e) {
    if (h->nlmsg_type != RTM_NEWADDR && h->nlmsg_type != RTM_DELADDR) return false;
    if (h->nlmsg_len < NLMSG_LENGTH(sizeof(ifaddrmsg))) return false;
    const auto *ifa = static_cast<const ifaddrmsg *>(NLMSG_DATA(h));
    e = addrEv{};
    e.del = h->nlmsg_type == RTM_DELADDR;
    e.ifindex = (int)ifa->ifa_index;
    e.plen = ifa->ifa_prefixlen;
    ipAddr local, address;
    each_attr(h, sizeof(ifaddrmsg), [&](int type, const void *p, size_t n) {
        if (type == IFA_LOCAL) take_ip(ifa->ifa_family, p, n, local);
        if (type == IFA_ADDRESS) take_ip(ifa->ifa_family, p, n, address);
    });
    // On a point-to-point link IFA_ADDRESS is the peer; IFA_LOCAL is ours.
    e.a = local.fam ? local : address;
    return e.a.fam != 0;
}

bool parse_neigh(const nlmsghdr *h, neighEv &e) {
    if (h->nlmsg_type != RTM_NEWNEIGH && h->nlmsg_type != RTM_DELNEIGH) return false;
    if (h->nlmsg_len < NLMSG_LENGTH(sizeof(ndmsg))) return false;
    const auto *nd = static_cast<const ndmsg *>(NLMSG_DATA(h));
    e = neighEv{};
    e.del = h->nlmsg_type == RTM_DELNEIGH;
    e.ifindex = nd->ndm_ifindex;
    e.state = nd->ndm_state;
    // Bridge forwarding entries use the same message types with family AF_BRIDGE; they are turned
    // away here.
    if (nd->ndm_family != AF_INET && nd->ndm_family != AF_INET6) return false;
    each_attr(h, sizeof(ndmsg), [&](int type, const void *p, size_t n) {
        if (type == NDA_DST) take_ip(nd->ndm_family, p, n, e.a);
        if (type == NDA_LLADDR && n == 6) {
            memcpy(e.mac, p, 6);
            e.hasMac = true;
        }
    });
    return e.a.fam != 0;
}

// Plain and multipath routes leave in one form: oif and gw hold the only or the first next hop,
// and hops is either empty or has at least two entries.
bool parse_route(const nlmsghdr *h, routeEv &e) {
    if (h->nlmsg_type != RTM_NEWROUTE && h->nlmsg_type != RTM_DELROUTE) return false;
    if (h->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) return false;
    const auto *rt = static_cast<const rtmsg *>(NLMSG_DATA(h));
    // This also drops the MPLS label routes the socket subscribes to, which come as RTM_NEWROUTE
    // with family AF_MPLS.
    if (rt->rtm_family != AF_INET && rt->rtm_family != AF_INET6) return false;
    // Cached clones (IPv6 exceptions) are not routes of the table.
    if (rt->rtm_flags & RTM_F_CLONED) return false;
    e = routeEv{};
    e.del = h->nlmsg_type == RTM_DELROUTE;
    // rtm_table has only 8 bits; RTA_TABLE, where present, replaces it, so table 1000 comes
    // through whole.
    e.table = rt->rtm_table;
    e.len = rt->rtm_dst_len;
    e.type = rt->rtm_type;
    e.dst.fam = rt->rtm_family == AF_INET ? 4 : 6;
    // Once a hop has been read from RTA_MULTIPATH, a later single-hop attribute must not overwrite
    // oif or gw.
    bool haveMultipath = false;
    each_attr(h, sizeof(rtmsg), [&](int type, const void *p, size_t n) {
        switch (type) {
            case RTA_TABLE: e.table = (int)u32(p, n); break;
            case RTA_DST: take_ip(rt->rtm_family, p, n, e.dst); break;
            case RTA_PRIORITY: e.metric = u32(p, n); break;
            case RTA_OIF:
                if (!haveMultipath) e.oif = (int)u32(p, n);
                break;
            case RTA_GATEWAY:
                if (!haveMultipath) take_ip(rt->rtm_family, p, n, e.gw);
                break;
            case RTA_VIA: {
                // An IPv4 route via an IPv6 gateway: rtvia family + address.
                if (n >= 2 + 16 && !haveMultipath) {
                    // The 18 bytes are the family and an IPv6 address; a shorter RTA_VIA is passed
                    // over. e.gw.fam can thus be 6 while e.dst.fam is 4.
                    uint16_t fam;
                    memcpy(&fam, p, 2);
                    if (fam == AF_INET6) take_ip(AF_INET6, static_cast<const char *>(p) + 2, n - 2, e.gw);
                }
                break;
            }
            case RTA_MULTIPATH: {
                // Every next hop with its weight; the first also stands in
                // oif and gw, as for a route with one.
                const char *b = static_cast<const char *>(p);
                size_t at = 0;
                // Two hops with an IPv4 gateway each take 8 + 8 = 16 bytes, so n is 32: at goes 0,
                // 16, 32 and the walk ends. Inside the loop at is below n, so n - at cannot wrap.
                while (at + sizeof(rtnexthop) <= n) {
                    const auto *nh = reinterpret_cast<const rtnexthop *>(b + at);
                    if (nh->rtnh_len < sizeof(rtnexthop) || nh->rtnh_len > n - at) break;
                    nextHop hop;
                    hop.oif = nh->rtnh_ifindex;
                    // The kernel sends the weight less one: rtnh_hops 0 is weight 1.
                    hop.weight = nh->rtnh_hops + 1;
                    size_t off = RTNH_ALIGN(sizeof(rtnexthop));
                    while (off + sizeof(rtattr) <= nh->rtnh_len) {
                        const auto *a = reinterpret_cast<const rtattr *>(b + at + off);
                        if (a->rta_len < sizeof(rtattr) || off + a->rta_len > nh->rtnh_len) break;
                        if ((a->rta_type & NLA_TYPE_MASK) == RTA_GATEWAY)
                            take_ip(rt->rtm_family, b + at + off + RTA_LENGTH(0), a->rta_len - RTA_LENGTH(0), hop.gw);
                        off += RTA_ALIGN(a->rta_len);
                    }
                    if (!haveMultipath) {
                        e.oif = hop.oif;
                        e.gw = hop.gw;
                    }
                    haveMultipath = true;
                    e.hops.push_back(hop);
                    at += RTNH_ALIGN(nh->rtnh_len);
                }
                // One next hop is a plain route.
                if (e.hops.size() == 1) e.hops.clear();
                break;
            }
        }
    });
    if (e.dst.fam == 0) e.dst.fam = rt->rtm_family == AF_INET ? 4 : 6;  // the default route has no RTA_DST
    e.encap = route_encap(h);
    return true;
}

// The result is no success flag: an applied address, neighbour or route gives false too, as does a
// malformed link message. link may be null, and is written only when true is returned.
bool rtnl_apply(model &m, const nlmsghdr *h, linkEv *link) {
    switch (h->nlmsg_type) {
        case RTM_NEWLINK:
        case RTM_DELLINK: {
            linkEv e;
            if (!parse_link(h, e)) return false;
            if (link) *link = e;
            m.on_link(e);
            return true;
        }
        case RTM_NEWADDR:
        case RTM_DELADDR: {
            addrEv e;
            if (parse_addr(h, e)) m.on_addr(e);
            return false;
        }
        case RTM_NEWNEIGH:
        case RTM_DELNEIGH: {
            neighEv e;
            if (parse_neigh(h, e)) m.on_neigh(e);
            return false;
        }
        case RTM_NEWROUTE:
        case RTM_DELROUTE: {
            routeEv e;
            if (parse_route(h, e)) m.on_route(e);
            return false;
        }
    }
    // Types with no decoder, such as the rule notifications the socket also receives, end here
    // without touching the model.
    return false;
}

}  // namespace cp
