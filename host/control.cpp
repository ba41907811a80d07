// Port state, MTU and the reports the controller can ask for.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "ports.h"
#include "quarx.h"

// Room the library keeps for its own end line.
static const int kReserve = 256;

static int ioctl_fd() {
    static int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    return fd;
}

static bool if_ioctl(const hostPort &p, unsigned long req, ifreq &ifr) {
    strncpy(ifr.ifr_name, p.ifname.c_str(), IFNAMSIZ - 1);
    ifr.ifr_name[IFNAMSIZ - 1] = 0;
    return ioctl(ioctl_fd(), req, &ifr) == 0;
}

static void line(char *buf, int *len, const char *prefix, const std::string &text) {
    if (*len < 0 || *len > QX_STATS_BUF - kReserve) return;
    int room = QX_STATS_BUF - kReserve - *len;
    int n = snprintf(buf + *len, room, "%s%s\r\n", prefix, text.c_str());
    if (n > 0 && n < room) *len += n;
}

static std::string sysfs(const hostPort &p, const char *file) {
    std::string path = "/sys/class/net/" + p.ifname + "/" + file;
    FILE *f = fopen(path.c_str(), "r");
    if (f == nullptr) return "";
    char b[256] = {0};
    if (fgets(b, sizeof(b), f) == nullptr) b[0] = 0;
    fclose(f);
    size_t n = strlen(b);
    while (n > 0 && (b[n - 1] == '\n' || b[n - 1] == '\r')) b[--n] = 0;
    return b;
}

// 1: administratively up and running (link up); 0 otherwise.
int port_state(hostPort &p) {
    if (p.kind == PORT_UDP) return 1;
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
        fprintf(stderr, "quarx-host: cannot set state of %s: %s\n", p.ifname.c_str(), strerror(errno));
}

void port_setmtu(hostPort &p, int mtu) {
    if (p.kind == PORT_UDP) return;
    ifreq ifr{};
    ifr.ifr_mtu = mtu;
    if (!if_ioctl(p, SIOCSIFMTU, ifr)) {
        fprintf(stderr, "quarx-host: cannot set mtu %d on %s: %s\n", mtu, p.ifname.c_str(), strerror(errno));
        return;
    }
    p.mtu = mtu;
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
    line(buf, len, prefix, std::string("type=") + (p.kind == PORT_TAP ? "tap" : "ethernet") +
                               " driver=" + driver + " speed=" + (speed.empty() ? "unknown" : speed) +
                               " link=" + (carrier == "1" ? "up" : "down") + " mtu=" + std::to_string(p.mtu));
}

void port_stats(hostPort &p, char *buf, const char *prefix, int *len) {
    static const char *names[] = {"rx_packets", "tx_packets", "rx_bytes", "tx_bytes", "rx_errors",
                                  "tx_errors", "rx_dropped", "tx_dropped", "multicast", "collisions"};
    if (p.kind != PORT_UDP) {
        for (const char *n : names) {
            std::string v = sysfs(p, (std::string("statistics/") + n).c_str());
            if (!v.empty()) line(buf, len, prefix, std::string(n) + " " + v);
        }
    }
    line(buf, len, prefix, "host_rx_packets " + std::to_string(__atomic_load_n(&p.rxFrames, __ATOMIC_RELAXED)));
    line(buf, len, prefix, "host_rx_bytes " + std::to_string(__atomic_load_n(&p.rxBytes, __ATOMIC_RELAXED)));
    line(buf, len, prefix, "host_rx_errors " + std::to_string(__atomic_load_n(&p.rxErrors, __ATOMIC_RELAXED)));
    line(buf, len, prefix, "host_tx_packets " + std::to_string(__atomic_load_n(&p.txFrames, __ATOMIC_RELAXED)));
    line(buf, len, prefix, "host_tx_bytes " + std::to_string(__atomic_load_n(&p.txBytes, __ATOMIC_RELAXED)));
    line(buf, len, prefix, "host_tx_errors " + std::to_string(__atomic_load_n(&p.txErrors, __ATOMIC_RELAXED)));
}

// ----------------------------------------------------- the host functions

extern "C" {

// Buffers are the host's: the library keeps each one in a context slot and
// gives it back only when sendPack keeps it, which this host never does
// (it transmits synchronously), so allocation happens at start-up only.
__attribute__((visibility("default"))) int allocPack(void **handle, unsigned char **buf, int size,
                                                     void *hostContext) {
    (void)hostContext;
    void *b = nullptr;
    if (posix_memalign(&b, 64, size) != 0) return 1;
    *buf = static_cast<unsigned char *>(b);
    *handle = b;
    return 0;
}

__attribute__((visibility("default"))) int sendPack(void *handle, unsigned char *frame, int len, int port) {
    (void)handle;
    if (port >= 0 && port < hostPortCount) port_send(hostPorts[port], frame, len);
    return 0;
}

__attribute__((visibility("default"))) void getXcvrs(int port, char *buf, char *prefix, int *len) {
    if (port >= 0 && port < hostPortCount) port_xcvrs(hostPorts[port], buf, prefix, len);
}

__attribute__((visibility("default"))) void getStats(int port, char *buf, char *prefix, int *len) {
    if (port >= 0 && port < hostPortCount) port_stats(hostPorts[port], buf, prefix, len);
}

__attribute__((visibility("default"))) int getState(int port) {
    return port >= 0 && port < hostPortCount ? port_state(hostPorts[port]) : 0;
}

__attribute__((visibility("default"))) void setState(int port, int state) {
    if (port >= 0 && port < hostPortCount) port_setstate(hostPorts[port], state);
}

__attribute__((visibility("default"))) void setMtu(int port, int mtu) {
    if (port >= 0 && port < hostPortCount) port_setmtu(hostPorts[port], mtu);
}
}
