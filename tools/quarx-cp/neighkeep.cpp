/*
 * Matches the data plane's traffic counters against the kernel's neighbour states and asks the
 * kernel over netlink to treat a neighbour as used. The shared table, keyed by neighbour id, holds
 * a stale flag set from neighbour messages and a used flag set from counter lines. Whichever input
 * arrives when both flags hold triggers the request. A neighbour message must reach the model
 * first, because its id is looked up there.
 */
#include "neighkeep.h"

#include <linux/neighbour.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "rtnl.h"

namespace cp {

bool keep_on_neigh(neighKeeper &k, model &m, const neighEv &e, neighUse &use) {
    const neighVal *v = e.del ? nullptr : m.neigh_of(e.ifindex, e.a);
    if (v == nullptr) {
        // The model no longer yields an id for this neighbour, so its entry is found by interface
        // and address instead.
        for (auto it = k.byId.begin(); it != k.byId.end(); ++it)
            if (it->second.ifindex == e.ifindex && it->second.a == e.a) {
                k.byId.erase(it);
                break;
            }
        return false;
    }
    keptNeigh &n = k.byId[v->id];
    if (n.ifindex != e.ifindex || !(n.a == e.a)) {
        n = keptNeigh{};  // a new neighbour, or an id given to another one
        n.ifindex = e.ifindex;
        n.a = e.a;
    }
    // Only a STALE entry is marked: NTF_USE would also strip a PERMANENT
    // one and restart resolution of one that is being resolved.
    n.stale = e.state == NUD_STALE;
    // An entry that turns STALE between two reports is judged by the last one; a new entry starts
    // as used and is requested at once.
    if (!n.stale || !n.used) return false;
    use = neighUse{n.ifindex, n.a};
    return true;
}

bool keep_on_report(neighKeeper &k, const std::string &line, std::vector<neighUse> &uses) {
    int id;
    long long packets, bytes;
    if (sscanf(line.c_str(), "neigh_cnt %d %lld %lld", &id, &packets, &bytes) != 3) return false;
    auto it = k.byId.find(id);
    // An unknown id still returns true: the line was a counter and is consumed.
    if (it == k.byId.end()) return true;
    keptNeigh &n = it->second;
    // A replaced neighbour starts its counters again, so any change counts.
    n.used = n.counted ? (uint64_t)packets != n.packets : packets > 0;
    n.packets = (uint64_t)packets;
    n.counted = true;
    if (n.used && n.stale) uses.push_back(neighUse{n.ifindex, n.a});
    return true;
}

int keep_open(std::string &err) {
    int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) err = std::string("cannot open a netlink socket: ") + strerror(errno);
    return fd;
}

size_t keep_request(const neighUse &u, uint8_t *buf, size_t cap, uint32_t seq) {
    size_t alen = u.a.fam == 6 ? 16 : 4;
    // For IPv4 this is 28 + 8 = 36 bytes, for IPv6 28 + 20 = 48, so the caller's 128 bytes hold
    // either.
    size_t len = NLMSG_LENGTH(sizeof(ndmsg)) + RTA_SPACE(alen);
    if (cap < len) return 0;
    memset(buf, 0, len);
    auto *h = reinterpret_cast<nlmsghdr *>(buf);
    h->nlmsg_len = (uint32_t)len;
    h->nlmsg_type = RTM_NEWNEIGH;
    h->nlmsg_flags = NLM_F_REQUEST | NLM_F_REPLACE;
    h->nlmsg_seq = seq;
    auto *nd = static_cast<ndmsg *>(NLMSG_DATA(h));
    nd->ndm_family = u.a.fam == 6 ? AF_INET6 : AF_INET;
    nd->ndm_ifindex = u.ifindex;
    nd->ndm_state = NUD_STALE;
    nd->ndm_flags = NTF_USE;
    auto *a = reinterpret_cast<rtattr *>(buf + NLMSG_LENGTH(sizeof(ndmsg)));
    a->rta_type = NDA_DST;
    a->rta_len = (uint16_t)RTA_LENGTH(alen);
    memcpy(RTA_DATA(a), u.a.b, alen);
    return len;
}

void keep_send(int fd, neighKeeper &k, const neighUse &u) {
    if (fd < 0) return;
    uint8_t buf[128];
    // The count doubles as the sequence number, so it rises even when the send fails.
    size_t n = keep_request(u, buf, sizeof(buf), (uint32_t)++k.uses);
    sockaddr_nl sa{};
    sa.nl_family = AF_NETLINK;
    if (n) sendto(fd, buf, n, MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&sa), sizeof(sa));
    // Errors (an entry deleted meanwhile) change nothing: drop them.
    char junk[4096];
    // Reading until nothing is left keeps replies from filling the socket's receive buffer.
    while (recv(fd, junk, sizeof(junk), MSG_DONTWAIT) > 0) {}
}

void keep_message(int fd, neighKeeper &k, model &m, const nlmsghdr *h) {
    neighEv e;
    neighUse u;
    if (parse_neigh(h, e) && keep_on_neigh(k, m, e, u)) keep_send(fd, k, u);
}

bool keep_line(int fd, neighKeeper &k, const std::string &line) {
    std::vector<neighUse> uses;
    if (!keep_on_report(k, line, uses)) return false;
    for (auto &u : uses) keep_send(fd, k, u);
    return true;
}

}  // namespace cp
