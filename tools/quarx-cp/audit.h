// Keeping quarx equal to the kernel where the kernel does not say what it
// changed: it flushes a link's IPv4 routes when the link goes down, leaves a
// VRF or is deleted, and the routes that depended on an address when the
// address goes, all without a route notification. Such events make
// quarx-cp re-read the route tables; a periodic audit compares the whole
// picture with a fresh dump. Both count and log what they had to repair.
#pragma once

#include <linux/netlink.h>

#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "ignored.h"
#include "model.h"
#include "sent.h"

namespace cp {

// What the links looked like, to see which change the kernel followed
// with a silent flush.
struct linkSeen {
    unsigned flags = 0;
    int master = 0;
    std::string name;
};
struct linkWatch {
    std::unordered_map<int, linkSeen> links;
    // Nexthop objects that routes were seen to use: deleting one takes its
    // routes with it, unannounced.
    std::unordered_set<uint32_t> nhids;
};

// True, with the reason in `why`, when an event (not a dump's message) may
// have been accompanied by routes the kernel removed without notice. Every
// link message, dumps included, keeps the watch up to date.
bool silent_change(linkWatch &w, const nlmsghdr *h, std::string &why);

enum syncKind { SYNC_RESYNC, SYNC_AUDIT, SYNC_REREAD };

// One dump sequence running: what it found different from the model.
struct syncTally {
    bool running = false;
    bool full = false;  // links, addresses, neighbours, routes, rules; else routes only
    int kind = SYNC_RESYNC;
    std::string why;
    uint64_t differences = 0;
    std::vector<std::string> examples;  // the first repair commands, for the log
};

struct syncTotals {
    uint64_t audits = 0, auditDifferences = 0, rereads = 0, rereadDifferences = 0, sentDifferences = 0;
};

void sync_begin(model &m, ignoredSet &ign, syncTally &t, bool full, int kind, const std::string &why);
// Applies one message; a message of the running dump that changed quarx is
// a difference (what the dump confirms changes nothing).
bool sync_apply(model &m, syncTally &t, const nlmsghdr *h, bool fromDump, linkEv *link);
// Ends a complete sequence: removes what it did not mention, counts that
// too, adds to the totals and returns the log line (empty: nothing to say).
// After an audit the model equals the kernel; the comparison of the model
// with what quarx was told follows (sent.h), and sent_audit_line counts it.
std::string sync_end(model &m, ignoredSet &ign, syncTally &t, syncTotals &tot);
std::string sent_audit_line(const sentDiff &d, syncTotals &tot);

}  // namespace cp
