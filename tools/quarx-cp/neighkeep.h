// Neighbours that quarx forwards to are used by quarx, not by the kernel,
// so the kernel's entry would go STALE and stay so: a host that changed its
// MAC address and only receives would never be followed. The data plane's
// neighbour counters ("neigh_cnt", every 15 s) tell which neighbours carry
// traffic; for those, a STALE entry is reported to the kernel as used
// (NTF_USE), and the kernel's own state machine takes over as if it had
// sent the packets itself: DELAY, unicast probes, and a FAILED entry when
// the old address no longer answers, after which the next packet resolves
// the host anew.
#pragma once

#include <linux/netlink.h>

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "model.h"

namespace cp {

struct keptNeigh {
    int ifindex = 0;
    ipAddr a;
    uint64_t packets = 0;  // the data plane's count at its last report
    bool counted = false;  // a report has been seen since the entry was made
    bool used = true;      // a new neighbour is taken as used until a report says not
    bool stale = false;    // the kernel's entry is STALE
};

struct neighUse {
    int ifindex;
    ipAddr a;
};

struct neighKeeper {
    std::unordered_map<int, keptNeigh> byId;  // quarx's neighbour id
    uint64_t uses = 0;                        // NTF_USE requests made
};

// After the model took a neighbour message: true, with the entry to mark
// used in `use`, when the kernel holds a neighbour quarx forwards to as STALE.
bool keep_on_neigh(neighKeeper &k, model &m, const neighEv &e, neighUse &use);
// A data-plane line; true when it was a neighbour counter, with the
// entries to mark used appended to `uses`.
bool keep_on_report(neighKeeper &k, const std::string &line, std::vector<neighUse> &uses);

// A socket for the requests (no groups); -1 with err set.
int keep_open(std::string &err);
// RTM_NEWNEIGH with NTF_USE and without NLM_F_CREATE: an entry that is gone
// meanwhile is not made again. Returns the message length written to buf.
size_t keep_request(const neighUse &u, uint8_t *buf, size_t cap, uint32_t seq);
void keep_send(int fd, neighKeeper &k, const neighUse &u);
// The two entry points of the event loop: a netlink message the model has
// taken, and a line of the data plane (true when it was a neighbour counter).
void keep_message(int fd, neighKeeper &k, model &m, const nlmsghdr *h);
bool keep_line(int fd, neighKeeper &k, const std::string &line);

}  // namespace cp
