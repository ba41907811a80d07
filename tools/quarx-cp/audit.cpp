#include "audit.h"

#include <arpa/inet.h>
#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/nexthop.h>
#include <linux/rtnetlink.h>
#include <net/if.h>

#include "rtnl.h"
#include "sent.h"

namespace cp {

// The log names this many repair commands of one sequence; the count has them all.
constexpr size_t kExamples = 8;

bool silent_change(linkWatch &w, const nlmsghdr *h, std::string &why) {
    if (h->nlmsg_type == RTM_NEWROUTE) {
        each_attr(h, sizeof(rtmsg), [&](int type, const void *p, size_t n) {
            uint32_t id;
            if (type == RTA_NH_ID && n >= 4 && (memcpy(&id, p, 4), id != 0)) w.nhids.insert(id);
        });
        return false;
    }
    if (h->nlmsg_type == RTM_DELNEXTHOP) {
        uint32_t id = 0;
        each_attr(h, sizeof(nhmsg), [&](int type, const void *p, size_t n) {
            if (type == NHA_ID && n >= 4) memcpy(&id, p, 4);
        });
        if (w.nhids.erase(id) == 0) return false;
        why = "nexthop " + std::to_string(id) + " deleted";
        return true;
    }
    if (h->nlmsg_type == RTM_DELADDR) {
        addrEv e;
        if (!parse_addr(h, e)) return false;
        auto l = w.links.find(e.ifindex);
        why = "address " + ip_text(e.a) + "/" + std::to_string(e.plen) + " removed from " +
              (l != w.links.end() && !l->second.name.empty() ? l->second.name : "ifindex " + std::to_string(e.ifindex));
        return true;
    }
    if (h->nlmsg_type != RTM_NEWLINK && h->nlmsg_type != RTM_DELLINK) return false;
    linkEv e;
    if (!parse_link(h, e)) return false;
    int master = 0;
    each_attr(h, sizeof(ifinfomsg), [&](int type, const void *p, size_t n) {
        if (type == IFLA_MASTER && n >= 4) memcpy(&master, p, 4);
    });
    auto it = w.links.find(e.ifindex);
    if (e.del) {
        bool known = it != w.links.end();
        why = "link " + (e.name.empty() && known ? it->second.name : e.name) + " deleted";
        if (known) w.links.erase(it);
        return true;
    }
    if (it == w.links.end()) {
        // A new link has no routes yet.
        w.links[e.ifindex] = linkSeen{e.flags, master, e.name};
        return false;
    }
    linkSeen &s = it->second;
    if (!e.name.empty()) s.name = e.name;
    bool changed = false;
    if ((s.flags ^ e.flags) & IFF_UP) {
        why = "link " + s.name + ((e.flags & IFF_UP) ? " up" : " down");
        changed = true;
    } else if (s.master != master) {
        why = "link " + s.name + " moved to another master";
        changed = true;
    }
    s.flags = e.flags;
    s.master = master;
    return changed;
}

void sync_begin(model &m, ignoredSet &ign, syncTally &t, bool full, int kind, const std::string &why) {
    t = syncTally{};
    t.running = true;
    t.full = full;
    t.kind = kind;
    t.why = why;
    m.begin_sync();
    ignored_begin_dump(ign, full, true);
}

static size_t held(const model &m) { return m.addrs.size() + m.neighs.size() + m.routeAlts; }

static void note_commands(const model &m, syncTally &t, size_t from) {
    if (m.out == nullptr) return;
    for (size_t at = from; at < m.out->size() && t.examples.size() < kExamples;) {
        size_t nl = m.out->find('\n', at);
        if (nl == std::string::npos) nl = m.out->size();
        t.examples.push_back(m.out->substr(at, nl - at));
        at = nl + 1;
    }
}

bool sync_apply(model &m, syncTally &t, const nlmsghdr *h, bool fromDump, linkEv *link) {
    if (!fromDump || !t.running) return rtnl_apply(m, h, link);
    uint64_t cmds = m.commands;
    size_t size = held(m), outAt = m.out ? m.out->size() : 0, queued = m.neighQueue.size();
    bool r = rtnl_apply(m, h, link);
    // A neighbour the dump changed is repaired now, not with the next
    // batch of neighbour churn, so that the difference shows here.
    if (m.neighQueue.size() != queued) m.flush_neighbours();
    if (m.commands != cmds || held(m) != size) {
        t.differences++;
        note_commands(m, t, outAt);
    }
    return r;
}

static std::string examples(const std::vector<std::string> &cmds) {
    std::string t;
    for (size_t i = 0; i < cmds.size(); i++) t += (i ? "; " : ": ") + cmds[i];
    if (cmds.size() == kExamples) t += "; ...";
    return t;
}

std::string sync_end(model &m, ignoredSet &ign, syncTally &t, syncTotals &tot) {
    size_t before = held(m), outAt = m.out ? m.out->size() : 0;
    if (t.full) m.end_sync();
    else m.end_route_sync();
    size_t gone = before - held(m);
    if (gone) {
        t.differences += gone;
        note_commands(m, t, outAt);
    }
    ignored_end_dump(ign);
    t.running = false;
    if (t.kind == SYNC_REREAD) {
        tot.rereads++;
        tot.rereadDifferences += t.differences;
        if (t.differences == 0) return "";
        return "routes re-read (" + t.why + "): " + std::to_string(t.differences) +
               " differences from the kernel repaired (" + std::to_string(tot.rereadDifferences) + " since start)" +
               examples(t.examples);
    }
    if (t.kind != SYNC_AUDIT) return "";
    tot.audits++;
    tot.auditDifferences += t.differences;
    if (t.differences == 0) return "";
    return "audit (" + t.why + "): " + std::to_string(t.differences) + " differences from the kernel repaired (" +
           std::to_string(tot.auditDifferences) + " since start)" + examples(t.examples);
}

std::string sent_audit_line(const sentDiff &d, syncTotals &tot) {
    tot.sentDifferences += d.differences;
    if (d.differences == 0) return "";
    return "audit: " + std::to_string(d.differences) + " differences between the model and what quarx was told " +
           "repaired (" + std::to_string(tot.sentDifferences) + " since start)" + examples(d.examples);
}

}  // namespace cp
