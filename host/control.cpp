// Port state, MTU and the reports the controller can ask for.
#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "hostmetrics.h"
#include "ports.h"
#include "quarx.h"

// Room the library keeps for its own end line.
static const int kReserve = 256;

// The socket carries no traffic; it only gives the interface ioctls a descriptor. The static is
// initialised once, even with several threads calling, and stays open. If socket() fails, the -1
// is kept and later ioctls fail too.
static int ioctl_fd() {
    static int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    return fd;
}

// Fills in only the name, so the caller sets the request's other fields first. IFNAMSIZ counts the
// ending null, which leaves 15 characters for the name. On false, errno still holds the reason for
// the caller's message.
static bool if_ioctl(const hostPort &p, unsigned long req, ifreq &ifr) {
    strncpy(ifr.ifr_name, p.ifname.c_str(), IFNAMSIZ - 1);
    ifr.ifr_name[IFNAMSIZ - 1] = 0;
    return ioctl(ioctl_fd(), req, &ifr) == 0;
}

// Appends a whole line or none. snprintf returns the length it wanted, so with room 20 a line of
// 19 characters, line end included, is kept, while one of 20 leaves *len alone and the next line
// overwrites its remains.
static void line(char *buf, int *len, const char *prefix, const std::string &text) {
    if (*len < 0 || *len > QX_STATS_BUF - kReserve) return;
    int room = QX_STATS_BUF - kReserve - *len;
    int n = snprintf(buf + *len, room, "%s%s\r\n", prefix, text.c_str());
    if (n > 0 && n < room) *len += n;
}

// Returns the first line of the attribute, at most 255 characters, or an empty string when the
// file cannot be opened or read. Callers take empty as "no value".
static std::string sysfs(const hostPort &p, const char *file) {
    std::string path = "/sys/class/net/" + p.ifname + "/" + file;
    FILE *f = fopen(path.c_str(), "r");
    if (f == nullptr) return "";
    char b[256] = {0};
    if (fgets(b, sizeof(b), f) == nullptr) b[0] = 0;
    fclose(f);
    // fgets keeps the newline. Left in, it would make "1\n" differ from the "1" that port_xcvrs
    // compares with, and would split the report line.
    size_t n = strlen(b);
    while (n > 0 && (b[n - 1] == '\n' || b[n - 1] == '\r')) b[--n] = 0;
    return b;
}

// 1: administratively up and running (link up); 0 otherwise.
int port_state(hostPort &p) {
    if (p.kind == PORT_UDP) return 1;
    // The statistics loop asks every second: an offload switched on or off
    // with ethtool applies within one.
    port_offloads(p);
    ifreq ifr{};
    if (!if_ioctl(p, SIOCGIFFLAGS, ifr)) return 0;
    return (ifr.ifr_flags & IFF_UP) && (ifr.ifr_flags & IFF_RUNNING) ? 1 : 0;
}

// State 1 brings the interface up, anything else takes it down.
void port_setstate(hostPort &p, int state) {
    if (p.kind == PORT_UDP) return;
    ifreq ifr{};
    if (!if_ioctl(p, SIOCGIFFLAGS, ifr)) return;
    if (state == 1) ifr.ifr_flags |= IFF_UP;
    else ifr.ifr_flags &= ~IFF_UP;
    if (!if_ioctl(p, SIOCSIFFLAGS, ifr))
        log_say(QXLOG_WARNING, "cannot set state of %s: %s\n", p.ifname.c_str(), strerror(errno));
}

void port_setmtu(hostPort &p, int mtu) {
    if (p.kind == PORT_UDP) return;
    ifreq ifr{};
    ifr.ifr_mtu = mtu;
    if (!if_ioctl(p, SIOCSIFMTU, ifr)) {
        log_say(QXLOG_WARNING, "cannot set mtu %d on %s: %s\n", mtu, p.ifname.c_str(), strerror(errno));
        return;
    }
    // The receive path reads it per frame.
    p.mtu.store(mtu, std::memory_order_relaxed);
}

void port_xcvrs(hostPort &p, char *buf, const char *prefix, int *len) {
    if (p.kind == PORT_UDP) {
        line(buf, len, prefix, "type=udp-wire spec=" + p.spec);
        return;
    }
    ethtool_drvinfo di{};
    di.cmd = ETHTOOL_GDRVINFO;
    ifreq ifr{};
    ifr.ifr_data = reinterpret_cast<char *>(&di);
    std::string driver = if_ioctl(p, SIOCETHTOOL, ifr) ? di.driver : "unknown";
    std::string speed = sysfs(p, "speed");
    std::string carrier = sysfs(p, "carrier");
    line(buf, len, prefix,
         std::string("type=") + (p.kind == PORT_TAP ? "tap" : "ethernet") + " driver=" + driver +
             " speed=" + (speed.empty() ? "unknown" : speed) + " link=" + (carrier == "1" ? "up" : "down") +
             " mtu=" + std::to_string(p.mtu.load()));
}

// The kernel's counters of the interface, then the host's own, summed over
// the packet threads. The drop lines say why the host dropped frames; each
// of them is also in the port's drop counters of the counter lines.
// The lines below that count frames this program dropped, for the metrics.
const char *const hostDropStats[] = {"host_drop_oversize",  "host_drop_truncated", "host_drop_offload",
                                     "host_drop_ring_full", "host_drop_tx",        nullptr};

void port_stats(int port, char *buf, const char *prefix, int *len) {
    hostPort &p = hostPorts[port];
    static const char *names[] = {"rx_packets", "tx_packets", "rx_bytes",   "tx_bytes",  "rx_errors",
                                  "tx_errors",  "rx_dropped", "tx_dropped", "multicast", "collisions"};
    if (p.kind != PORT_UDP) {
        for (const char *n : names) {
            std::string v = sysfs(p, (std::string("statistics/") + n).c_str());
            if (!v.empty()) line(buf, len, prefix, std::string(n) + " " + v);
        }
    }
    hostCounters sum{};
    for (int t = 0; t < hostThreadCount; t++) {
        const hostCounters &c = hostThreads[t].cnt[port];
        sum.rxFrames += __atomic_load_n(&c.rxFrames, __ATOMIC_RELAXED);
        sum.rxBytes += __atomic_load_n(&c.rxBytes, __ATOMIC_RELAXED);
        sum.txFrames += __atomic_load_n(&c.txFrames, __ATOMIC_RELAXED);
        sum.txBytes += __atomic_load_n(&c.txBytes, __ATOMIC_RELAXED);
        sum.txErrors += __atomic_load_n(&c.txErrors, __ATOMIC_RELAXED);
        sum.gsoIn += __atomic_load_n(&c.gsoIn, __ATOMIC_RELAXED);
        sum.gsoOut += __atomic_load_n(&c.gsoOut, __ATOMIC_RELAXED);
        sum.swSegments += __atomic_load_n(&c.swSegments, __ATOMIC_RELAXED);
        for (int d = 0; d < DROP_REASONS; d++) sum.drops[d] += __atomic_load_n(&c.drops[d], __ATOMIC_RELAXED);
    }
    auto put = [&](const char *name, uint64_t v) {
        line(buf, len, prefix, std::string(name) + " " + std::to_string(v));
    };
    put("host_threads", (uint64_t)p.threads);
    uint64_t rings = 0, xsks = 0;
    for (int t = 0; t < hostThreadCount; t++) {
        rings += hostThreads[t].txring[port].map != nullptr;
        xsks += hostThreads[t].xsk[port].umem != nullptr;
    }
    // Packet threads that send to this port through a transmit ring, and
    // through an AF_XDP socket.
    put("host_tx_ring_threads", rings);
    put("host_tx_xdp_threads", xsks);
    put("host_rx_packets", sum.rxFrames);
    put("host_rx_bytes", sum.rxBytes);
    put("host_tx_packets", sum.txFrames);
    put("host_tx_bytes", sum.txBytes);
    put("host_tx_errors", sum.txErrors + p.injectErrors.load(std::memory_order_relaxed));
    put("host_gso_rx_packets", sum.gsoIn);
    put("host_gso_tx_packets", sum.gsoOut);
    put("host_sw_segments", sum.swSegments);
    put("host_drop_oversize", sum.drops[DROP_OVERSIZE]);
    put("host_drop_truncated", sum.drops[DROP_TRUNCATED]);
    put("host_drop_offload", sum.drops[DROP_OFFLOAD]);
    put("host_drop_ring_full", sum.drops[DROP_RING]);
    put("host_drop_tx", sum.drops[DROP_TX]);
    // How the fan-out spreads the port's flows, by packet thread.
    for (int k = 0; k < p.threads; k++) {
        const hostCounters &c = hostThreads[p.firstThread + k].cnt[port];
        line(buf, len, prefix,
             "host_thread_rx_packets " + std::to_string(p.firstThread + k) + " " +
                 std::to_string(__atomic_load_n(&c.rxFrames, __ATOMIC_RELAXED)));
    }
}

// ----------------------------------------------------- the host functions

extern "C" {

// A port out of range adds nothing: buf and *len stay as they were.
__attribute__((visibility("default"))) void getXcvrs(int port, char *buf, char *prefix, int *len) {
    if (port >= 0 && port < hostPortCount) port_xcvrs(hostPorts[port], buf, prefix, len);
}

__attribute__((visibility("default"))) void getStats(int port, char *buf, char *prefix, int *len) {
    if (port >= 0 && port < hostPortCount) port_stats(port, buf, prefix, len);
}

// An unknown port gives 0, the same answer as a port that is down.
__attribute__((visibility("default"))) int getState(int port) {
    return port >= 0 && port < hostPortCount ? port_state(hostPorts[port]) : 0;
}

__attribute__((visibility("default"))) void setState(int port, int state) {
    if (port >= 0 && port < hostPortCount) port_setstate(hostPorts[port], state);
}

// Nothing is returned, so a refused MTU shows only on stderr and an unknown port is ignored
// silently.
__attribute__((visibility("default"))) void setMtu(int port, int mtu) {
    if (port >= 0 && port < hostPortCount) port_setmtu(hostPorts[port], mtu);
}
}
