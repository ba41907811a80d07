// Kernel objects quarx-cp does not turn into data-plane state: policy
// rules, routes with a lightweight-tunnel encapsulation (the kernel
// forwards those), MPLS routes, routes of tables no VRF is fed from, route
// types without a counterpart in quarx, addresses on devices that are not
// TAPs, devices stacked on a TAP. Each is named in the log the first
// time it is met, with what is ignored, and the kinds are counted: exactly
// after each dump, kept up by the add and delete events in between.
#pragma once

#include <linux/netlink.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "model.h"

namespace cp {

enum ignoredKind { IGN_RULE, IGN_ENCAP, IGN_MPLS, IGN_TABLE, IGN_TYPE, IGN_NHID, IGN_ADDR, IGN_LINK, IGN_KINDS };

struct ignoredObj {
    int kind = -1;
    bool del = false;
    std::string key;   // what is logged once: one rule, one table, one encapsulation type ...
    std::string what;  // the log line's text
};

// The decision for one netlink message; false when quarx-cp maps it (or it
// is not a kind this covers).
bool ignored_classify(const model &m, const nlmsghdr *h, ignoredObj &o);
// The encapsulation type (LWTUNNEL_ENCAP_*) of a route, at its top level or
// in any of its next hops; 0 for none. Bounded by the message's length.
int route_encap(const nlmsghdr *h);

struct ignoredSet {
    int64_t now[IGN_KINDS]{};                    // in the kernel at present
    int64_t tally[IGN_KINDS]{};                  // counted by the dump running
    bool dumpRules = false, dumpRoutes = false;  // rules: also addresses and links
    std::set<std::string> logged;                // keys already named in the log
    // Rules, addresses and links are few and change in place (a link's
    // flags, an address's lifetime), so they are counted by key; routes
    // can be millions, and their events only add and take away.
    std::map<std::string, int> present, tallied;
};

// Counts one message (fromDump: part of the dump that begin_dump announced)
// and returns true with a line in `line` when it is to be logged.
bool ignored_note(ignoredSet &s, const model &m, const nlmsghdr *h, bool fromDump, std::string &line);
// A full dump counts every kind again; a dump of the routes alone, the routes.
void ignored_begin_dump(ignoredSet &s, bool rules, bool routes);
void ignored_end_dump(ignoredSet &s);
// "2 policy rules, 1 routes of unmirrored tables": the kinds present; empty when none.
std::string ignored_summary(const ignoredSet &s);

}  // namespace cp
