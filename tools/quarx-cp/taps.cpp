// The TAP devices: each the kernel's view of a data-plane port (or of a
// subinterface), persistent, adopted again by the next quarx-cp.
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "cp.h"
#include "fdstore.h"
#include "wire.h"

namespace cp {

std::vector<tapDev> taps;
int ioctlFd = -1;
bool sysctls = true;
bool removeTaps = false;  // delete the TAPs on exit instead of keeping them
static uint8_t frame[65536 + kPortHeader];

void write_sysctl(const std::string &path, const char *val) {
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return;
    if (write(fd, val, strlen(val)) < 0) warn("cannot set " + path + ": " + strerror(errno));
    close(fd);
}

namespace {

// Punted traffic arrives on one TAP and the kernel forwards it out of
// another; strict reverse-path filtering or redirects would get in the way.
void tap_sysctls(const std::string &name) {
    if (!sysctls) return;
    write_sysctl("/proc/sys/net/ipv4/conf/" + name + "/rp_filter", "0");
    write_sysctl("/proc/sys/net/ipv4/conf/" + name + "/send_redirects", "0");
    write_sysctl("/proc/sys/net/ipv6/conf/" + name + "/accept_ra", "0");
}

}  // namespace

bool tap_create(tapDev &t, std::string &err) {
    // A TAP systemd kept through our restart: the same file, its carrier
    // as the last quarx-cp left it.
    int fd = fdstore_claim(t.conf.name);
    bool kept = fd >= 0;
    if (!kept) fd = open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        err = std::string("cannot open /dev/net/tun: ") + strerror(errno);
        return false;
    }
    ifreq ifr{};
    ifr.ifr_flags = IFF_TAP | IFF_NO_PI;
    strncpy(ifr.ifr_name, t.conf.name.c_str(), IFNAMSIZ - 1);
    if (!kept && ioctl(fd, TUNSETIFF, &ifr) != 0) {
        err = "cannot create TAP '" + t.conf.name + "': " + strerror(errno);
        close(fd);
        return false;
    }
    // The TAP outlives us, and with it what an operator or a routing
    // daemon put on it; the next quarx-cp attaches to it again (the same
    // TUNSETIFF) and learns that state from its first dump.
    int persist = 1;
    if (ioctl(fd, TUNSETPERSIST, persist) != 0)
        warn("cannot make TAP " + t.conf.name + " persistent: " + strerror(errno));
    // No carrier until the data plane reports its port up; a kept TAP
    // keeps its own until then, or until the grace after a data plane runs out.
    int off = 0;
    if (!kept) ioctl(fd, TUNSETCARRIER, &off);
    t.carrier = kept ? -1 : 0;
    tap_sysctls(t.conf.name);
    ifreq r{};
    strncpy(r.ifr_name, t.conf.name.c_str(), IFNAMSIZ - 1);
    // An adopted TAP keeps what it has: a new MAC address, even the same
    // one, would make the kernel forget the neighbours on it.
    if (t.conf.hasMac && (ioctl(ioctlFd, SIOCGIFHWADDR, &r) != 0 || memcmp(r.ifr_hwaddr.sa_data, t.conf.mac, 6) != 0)) {
        r.ifr_hwaddr.sa_family = 1;  // ARPHRD_ETHER
        memcpy(r.ifr_hwaddr.sa_data, t.conf.mac, 6);
        if (ioctl(ioctlFd, SIOCSIFHWADDR, &r) != 0)
            warn("cannot set the MAC address of " + t.conf.name + ": " + strerror(errno));
    }
    if (ioctl(ioctlFd, SIOCGIFMTU, &r) != 0 || r.ifr_mtu != t.conf.mtu) {
        r.ifr_mtu = t.conf.mtu;
        if (ioctl(ioctlFd, SIOCSIFMTU, &r) != 0) warn("cannot set the MTU of " + t.conf.name + ": " + strerror(errno));
    }
    if (ioctl(ioctlFd, SIOCGIFFLAGS, &r) == 0) {
        r.ifr_flags |= IFF_UP;
        if (ioctl(ioctlFd, SIOCSIFFLAGS, &r) != 0) warn("cannot bring " + t.conf.name + " up: " + strerror(errno));
    }
    if (ioctl(ioctlFd, SIOCGIFINDEX, &r) != 0) {
        err = "cannot find TAP '" + t.conf.name + "' after creating it";
        close(fd);
        return false;
    }
    t.fd = fd;
    t.ifindex = r.ifr_ifindex;
    fdstore_keep(t.conf.name, fd);
    if (tapPort *p = mdl.tap_by_port(t.conf.port)) {
        p->ifindex = t.ifindex;
        p->known = false;
    }
    return true;
}

void tap_close(tapDev &t, const char *why) {
    if (t.fd < 0) return;
    warn("TAP " + t.conf.name + " " + why + "; re-creating it");
    fdstore_drop(t.conf.name);
    close(t.fd);
    t.fd = -1;
    if (t.ifindex) mdl.tap_gone(t.ifindex);
    t.ifindex = 0;
    t.retryAt = now_s() + 1.0;
}

tapDev *tap_of_port(int port) {
    for (auto &t : taps)
        if (t.conf.port == port && t.fd >= 0) return &t;
    return nullptr;
}

void set_carrier(tapDev &t, int on) {
    if (t.fd < 0 || t.carrier == on) return;
    if (ioctl(t.fd, TUNSETCARRIER, &on) == 0) t.carrier = on;
}

void add_port(const portConf &p) {
    tapDev t;
    t.conf = p;
    taps.push_back(t);
    mdl.add_tap(p.port, p.vrf);
}

// quarx adds and removes the tag: the kernel sees the subinterface as an
// interface of its own, with the parent's MAC address.
void add_vlan(const vlanConf &v) {
    tapDev t;
    for (auto &p : cfg.ports)
        if (p.port == v.parent) t.conf = p;
    t.conf.port = v.sub;
    t.conf.name = v.name;
    t.conf.vrf = v.vrf;
    t.sub = true;
    t.parent = v.parent;
    taps.push_back(t);
    mdl.add_tap(v.sub, v.vrf, v.parent, v.vid);
}

void punt_in(int udp, double t) {
    for (int k = 0; k < 256; k++) {
        ssize_t n = recv(udp, frame, sizeof(frame), MSG_DONTWAIT);
        if (n < 0) break;
        // Only a data plane that passed the checks speaks for the CPU port.
        if (dp.fd < 0 || !dp.greeted) {
            counts.puntNoTap++;
            continue;
        }
        int port = -1;
        switch (punt_check(frame, (size_t)n, port)) {
            case PUNT_SHORT: counts.puntShort++; continue;
            case PUNT_SAMPLE: counts.puntSample++; continue;
            case PUNT_OK: break;
        }
        tapDev *td = tap_of_port(port);
        if (td == nullptr) {
            counts.puntNoTap++;
            continue;
        }
        if (is_neighbour_discovery(frame + kPortHeader, (size_t)n - kPortHeader) && !nd_police(ndPol, port, t))
            continue;
        if (write(td->fd, frame + kPortHeader, (size_t)n - kPortHeader) < 0) counts.puntTapErr++;
        else counts.puntIn++;
    }
}

void tap_out(tapDev &td, int udp) {
    for (int k = 0; k < 64 && td.fd >= 0; k++) {
        ssize_t n = read(td.fd, frame + kPortHeader, sizeof(frame) - kPortHeader);
        if (n < 0) {
            if (errno != EAGAIN && errno != EINTR) tap_close(td, "failed");
            break;
        }
        if (dp.fd < 0 || !dp.greeted) continue;  // no data plane to send it through
        punt_header(frame, td.conf.port);
        if (send(udp, frame, (size_t)n + kPortHeader, MSG_DONTWAIT) < 0) counts.tapOutErr++;
        else counts.tapOut++;
    }
}

void taps_retry(double t) {
    for (auto &td : taps)
        if (td.fd < 0 && td.retryAt > 0 && t >= td.retryAt) {
            std::string e;
            if (tap_create(td, e)) {
                td.retryAt = 0;
                nl.resyncAt = t;
            } else {
                td.retryAt = t + 1.0;
            }
        }
}

void taps_at_exit() {
    for (auto &td : taps) {
        int keep = 0;
        if (removeTaps && td.fd >= 0) {
            fdstore_drop(td.conf.name);
            ioctl(td.fd, TUNSETPERSIST, keep);
        }
    }
}

}  // namespace cp
