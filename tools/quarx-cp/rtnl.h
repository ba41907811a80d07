// rtnetlink: one socket subscribed to the link, address, neighbour and
// route groups; dump requests; messages turned into model events.
#pragma once

#include <linux/netlink.h>

#include "model.h"

namespace cp {

// Opens the socket in the current network namespace; -1 with err set.
int rtnl_open(int rcvbuf, std::string &err);
// Asks for a dump of RTM_GETLINK, RTM_GETADDR, RTM_GETNEIGH or RTM_GETROUTE.
bool rtnl_dump(int fd, int type, uint32_t seq);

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
