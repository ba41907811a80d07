/*
 * Keeps the descriptors that systemd passed at start in a map by name and hands each out at most
 * once. fdstore_take has to run before the first fdstore_claim, which otherwise finds nothing;
 * fdstore_keep and fdstore_drop only send systemd messages and do not touch the map.
 */
#include "fdstore.h"

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <cstdlib>
#include <cstring>
#include <map>

#include "addr.h"
#include "notify.h"

namespace cp {

static std::map<std::string, int> passed;

void fdstore_take() {
    const char *pid = getenv("LISTEN_PID"), *fds = getenv("LISTEN_FDS"), *names = getenv("LISTEN_FDNAMES");
    long p, n;
    if (pid == nullptr || fds == nullptr || !host_parse_int(pid, 1, 0x7fffffff, p) || p != getpid() ||
        !host_parse_int(fds, 1, 4096, n))
        return;
    std::string all = names ? names : "";
    size_t at = 0;
    for (int i = 0; i < n; i++) {
        // Names go with descriptors from 3 upwards: tap0:tap1 gives tap0 3 and tap1 4. Once the
        // names run out, at lies past the end and the name is empty.
        size_t colon = all.find(':', at);
        std::string name =
            at <= all.size() ? all.substr(at, colon == std::string::npos ? std::string::npos : colon - at) : "";
        at = colon == std::string::npos ? all.size() + 1 : colon + 1;
        int fd = 3 + i;
        fcntl(fd, F_SETFD, FD_CLOEXEC);
        passed[name] = fd;
    }
    // Not for the programs we might start.
    unsetenv("LISTEN_PID");
    unsetenv("LISTEN_FDS");
    unsetenv("LISTEN_FDNAMES");
}

int fdstore_claim(const std::string &name) {
    auto it = passed.find(name);
    if (it == passed.end()) return -1;
    int fd = it->second;
    passed.erase(it);
    ifreq ifr{};
    // The kernel must confirm a TAP of this very name; otherwise the descriptor is closed.
    if (ioctl(fd, TUNGETIFF, &ifr) != 0 || !(ifr.ifr_flags & IFF_TAP) || name != ifr.ifr_name) {
        close(fd);
        return -1;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    return fd;
}

void fdstore_keep(const std::string &name, int fd) { notify_systemd_fd("FDSTORE=1\nFDNAME=" + name, fd); }

void fdstore_drop(const std::string &name) { notify_systemd("FDSTOREREMOVE=1\nFDNAME=" + name); }

}  // namespace cp
