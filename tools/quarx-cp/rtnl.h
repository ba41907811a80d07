// rtnetlink: one socket subscribed to the link, address, neighbour and
// route groups; dump requests; messages turned into model events.
#pragma once

#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include "model.h"

namespace cp {

// Opens the socket in the current network namespace; -1 with err set.
int rtnl_open(int rcvbuf, std::string &err);
// Asks for a dump of RTM_GETLINK, RTM_GETADDR, RTM_GETNEIGH, RTM_GETROUTE or
// RTM_GETRULE, of every family.
bool rtnl_dump(int fd, int type, uint32_t seq);

// Walks the attributes after a fixed header of `fixed` bytes; calls fn for
// each complete one. A truncated attribute ends the walk.
template <class F>
bool each_attr(const nlmsghdr *h, size_t fixed, F fn) {
    if (h->nlmsg_len < NLMSG_LENGTH(fixed)) return false;
    const char *base = static_cast<const char *>(NLMSG_DATA(h));
    size_t len = h->nlmsg_len - NLMSG_LENGTH(0), off = NLMSG_ALIGN(fixed);
    while (off + sizeof(rtattr) <= len) {
        const auto *a = reinterpret_cast<const rtattr *>(base + off);
        if (a->rta_len < sizeof(rtattr) || off + a->rta_len > len) break;
        fn(a->rta_type & NLA_TYPE_MASK, static_cast<const void *>(base + off + RTA_LENGTH(0)),
           (size_t)(a->rta_len - RTA_LENGTH(0)));
        off += RTA_ALIGN(a->rta_len);
    }
    return true;
}

// Decoders: false when the message is not of that kind or is malformed
// (every attribute is bounded by the message's own length).
bool parse_link(const nlmsghdr *h, linkEv &e);
bool parse_addr(const nlmsghdr *h, addrEv &e);
bool parse_neigh(const nlmsghdr *h, neighEv &e);
bool parse_route(const nlmsghdr *h, routeEv &e);

// Feeds one message to the model; returns true when it was a link
// message (the caller also watches links: TAPs deleted under it).
bool rtnl_apply(model &m, const nlmsghdr *h, linkEv *link);

}  // namespace cp
