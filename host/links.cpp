// Link events: the kernel's rtnetlink link messages for our interfaces
// tell the library at once when a port's carrier or admin state changes,
// so the controller hears of it in milliseconds, not at the next second's
// state line.
#include "links.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "hostcommon.h"
#include "ports.h"
#include "quarx.h"

static int linkFd = -1;
static int lastState[QX_MAX_PORTS];

// Up as getState sees it: administratively up and running.
static int state_of(unsigned flags) { return (flags & IFF_UP) && (flags & IFF_RUNNING) ? 1 : 0; }

static void link_message(const nlmsghdr *h) {
    if (h->nlmsg_type != RTM_NEWLINK && h->nlmsg_type != RTM_DELLINK) return;
    if (h->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) return;
    auto *ifi = static_cast<const ifinfomsg *>(NLMSG_DATA(h));
    int st = h->nlmsg_type == RTM_DELLINK ? 0 : state_of(ifi->ifi_flags);
    for (int p = 0; p < hostPortCount; p++) {
        hostPort &hp = hostPorts[p];
        if (hp.kind == PORT_UDP || hp.ifindex != ifi->ifi_index || lastState[p] == st) continue;
        lastState[p] = st;
        notifyState(p);
    }
}

static void *links_loop(void *) {
    static char buf[1 << 16];
    for (;;) {
        ssize_t n = recv(linkFd, buf, sizeof(buf), 0);
        if (n < 0) {
            // Lost messages (ENOBUFS): every port's state goes out again.
            if (errno == ENOBUFS)
                for (int p = 0; p < hostPortCount; p++) notifyState(p);
            else if (errno != EINTR) sleep(1);
            continue;
        }
        int left = (int)n;
        for (auto *h = reinterpret_cast<nlmsghdr *>(buf); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) link_message(h);
    }
    return nullptr;
}

void links_watch() {
    int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    sockaddr_nl sa{};
    sa.nl_family = AF_NETLINK;
    sa.nl_groups = RTMGRP_LINK;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) != 0) {
        fprintf(stderr, "%s: cannot watch link events (%s): port states reach the controller once a second\n",
                hostProgram, strerror(errno));
        if (fd >= 0) close(fd);
        return;
    }
    linkFd = fd;
    for (int p = 0; p < hostPortCount; p++) lastState[p] = hostPorts[p].kind == PORT_UDP ? 1 : port_state(hostPorts[p]);
    host_start_thread(links_loop, nullptr);
}
