// quarx-cp: runs quarx under the Linux network stack. Each data-plane port
// is mirrored by a TAP device; frames punted to the CPU port enter the TAP
// of their port and frames the kernel sends on a TAP leave through the
// data-plane port, so the kernel answers ARP/ND, ICMP and the routing
// protocols. Addresses, neighbours and routes the kernel holds are turned
// into data-plane commands.
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <getopt.h>
#include <linux/capability.h>
#include <linux/if_tun.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>
#include <vector>

#include "addr.h"
#include "audit.h"
#include "channel.h"
#include "conffile.h"
#include "config.h"
#include "copp.h"
#include "fdstore.h"
#include "ignored.h"
#include "log.h"
#include "notify.h"
#include "privs.h"
#include "model.h"
#include "neighkeep.h"
#include "rtnl.h"
#include "sandbox.h"
#include "sent.h"
#include "session.h"
#include "unixgram.h"
#include "wire.h"
#include "wirehelper.h"

#ifndef QUARX_VERSION
#define QUARX_VERSION "0"
#endif

using namespace cp;

namespace {

void usage(FILE *out) {
    fprintf(out,
            "Usage: quarx-cp [OPTION]...\n"
            "Run the quarx data plane under the Linux control plane: mirror each data-plane\n"
            "port as a TAP device, carry punted frames both ways, and program the kernel's\n"
            "addresses, neighbours and routes into quarx.\n"
            "\n"
            "  -l, --listen ADDR:PORT      where the data plane connects (default 127.0.0.1:9080):\n"
            "                              a loopback address, or unix:PATH such as\n"
            "                              unix:/run/quarx/control.sock\n"
            "      --peer-uid UID          the uid the data plane must run as (default 0)\n"
            "  -w, --cpu-wire LOCAL:PORT,REMOTE:PORT\n"
            "                              the CPU port as a UDP wire (required), or\n"
            "      --cpu-wire unixgram:/LOCAL/PATH,/REMOTE/PATH\n"
            "                              as a Unix datagram wire: LOCAL is bound (mode 0600, a\n"
            "                              stale socket replaced) and REMOTE, the data plane's\n"
            "                              end, connected on each greeting if its socket belongs\n"
            "                              to --peer-uid in a directory nobody else may write;\n"
            "                              e.g. unixgram:/run/quarx/cpu-cp.sock,/run/quarx/cpu-host.sock\n"
            "  -n, --netns NAME            create the TAPs and follow the routing state in this\n"
            "                              network namespace (default: the current one)\n"
            "  -c, --config FILE           configuration file (default /etc/quarx/quarx.conf, read if\n"
            "                              present; see docs/quarx-cp.md); options override it\n"
            "  -p, --port N[,name=TAP][,mac=MAC][,mtu=MTU][,vrf=VRF]\n"
            "                              mirror data-plane port N (repeatable); without any,\n"
            "                              every port but the CPU port is mirrored as qxN\n"
            "  -v, --vlan SUB,parent=PORT,id=VID[,vrf=VRF][,name=TAP]\n"
            "                              mirror subinterface SUB (VLAN VID on PORT) as a TAP\n"
            "                              of its own, untagged\n"
            "  -t, --table TABLE=VRF       kernel routing table TABLE feeds VRF (main: VRF 1)\n"
            "      --no-sysctl             leave forwarding and the TAPs' sysctls alone\n"
            "      --netlink-buffer BYTES  receive buffer of the netlink socket (default 64 MiB)\n"
            "      --log-level LEVEL       error, warning, info (default) or debug\n"
            "      --remove-taps           delete the TAPs on exit (default: keep them, with their\n"
            "                              addresses and routes, for the next quarx-cp)\n"
            "  -h, --help                  show this help and exit\n"
            "  -V, --version               show the version and exit\n");
}

[[noreturn]] void die(const std::string &msg) {
    log_say(QXLOG_ERROR, "%s", msg.c_str());
    exit(2);
}

void warn(const std::string &msg) { log_say(QXLOG_WARNING, "%s", msg.c_str()); }
void info(const std::string &msg) { log_say(QXLOG_INFO, "%s", msg.c_str()); }

double now_s() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec * 1e-9;
}

double wall_s() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return ts.tv_sec + ts.tv_nsec * 1e-9;
}

// One TAP, the kernel's view of a data-plane port.
struct tapDev {
    portConf conf;         // for a subinterface: its number, name, and its parent's MAC and MTU
    bool sub = false;      // a VLAN subinterface of quarx, untagged in its own TAP
    int parent = -1;       // a subinterface's port: its carrier follows that port
    int fd = -1;
    int ifindex = 0;
    int carrier = -1;      // as last set; -1 unknown
    double retryAt = 0;    // when to re-create a TAP deleted under us
};

config cfg;
model mdl;
std::vector<tapDev> taps;
std::string out;           // commands not yet written to the data plane
size_t outOff = 0;
int ioctlFd = -1;
bool sysctls = true;
bool removeTaps = false;   // delete the TAPs on exit instead of keeping them
// How long the TAPs keep their carrier once the data plane is gone: a data
// plane restarted within it is no link flap to the kernel (which would
// forget its neighbours) nor to a routing daemon.
const double kCarrierGrace = 5.0;
int nlBuffer = 64 << 20;
uid_t peerUid = 0;
ndPolicer ndPol;
sockaddr_storage wireRemote{};
int wireFd = -1;
bool wireUnix = false;     // a Unix datagram wire: connected to each data plane
ignoredSet ignored;        // kernel objects quarx-cp does not map
linkWatch watch;           // link states, to see the kernel's silent flushes
syncTally tally;           // the dump sequence running
syncTotals totals;
neighKeeper keeper;        // neighbours quarx forwards to, kept confirmed
int keepFd = -1;
sentState sentSt;          // what the data plane was told, for the audits
sentAuditJob sentJob;

struct {
    uint64_t puntIn, puntShort, puntSample, puntNoTap, puntTapErr, tapOut, tapOutErr, overruns, resyncs;
} counts{};

void write_sysctl(const std::string &path, const char *val) {
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return;
    if (write(fd, val, strlen(val)) < 0) warn("cannot set " + path + ": " + strerror(errno));
    close(fd);
}

// Punted traffic arrives on one TAP and the kernel forwards it out of
// another; strict reverse-path filtering or redirects would get in the way.
void tap_sysctls(const std::string &name) {
    if (!sysctls) return;
    write_sysctl("/proc/sys/net/ipv4/conf/" + name + "/rp_filter", "0");
    write_sysctl("/proc/sys/net/ipv4/conf/" + name + "/send_redirects", "0");
    write_sysctl("/proc/sys/net/ipv6/conf/" + name + "/accept_ra", "0");
}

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
    if (ioctl(fd, TUNSETPERSIST, persist) != 0) warn("cannot make TAP " + t.conf.name + " persistent: " + strerror(errno));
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
        if (ioctl(ioctlFd, SIOCSIFHWADDR, &r) != 0) warn("cannot set the MAC address of " + t.conf.name + ": " + strerror(errno));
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

// ---- netlink ---------------------------------------------------------

struct {
    int fd = -1;
    uint32_t seq = 1;
    int step = -1;          // index into kDumps of the dump running, -1 none
    double resyncAt = 0;    // when to start a full resync; 0 none wanted
    double rereadAt = 0;    // when to re-read the routes; 0 none wanted
    std::string rereadWhy;
    double auditAt = 0;     // the next periodic audit; 0 none
    const int *plan = nullptr;
    int planLen = 0;
} nl;
const int kDumps[] = {RTM_GETLINK, RTM_GETADDR, RTM_GETNEIGH, RTM_GETROUTE, RTM_GETRULE};
const int kRouteDump[] = {RTM_GETROUTE};

// Gives up the dump sequence running (its remaining parts, if any, carry
// an old sequence number and count as plain events) and asks for a new one.
void resync_later(double delay) {
    nl.step = -1;
    nl.seq++;
    if (nl.resyncAt == 0) nl.resyncAt = now_s() + delay;
}

void dump_next() {
    nl.step++;
    if (nl.step >= nl.planLen) {
        // Only a complete sequence may remove what it did not mention.
        nl.step = -1;
        std::string l = sync_end(mdl, ignored, tally, totals);
        if (!l.empty()) warn(l);
        if (tally.kind == SYNC_AUDIT) sent_audit_begin(mdl, sentSt, sentJob);
        return;
    }
    if (!rtnl_dump(nl.fd, nl.plan[nl.step], ++nl.seq)) {
        warn(std::string("cannot request a netlink dump: ") + strerror(errno));
        resync_later(0.5);
    }
}

void resync_start(int kind = SYNC_RESYNC, const std::string &why = "") {
    bool full = kind != SYNC_REREAD;
    if (full) counts.resyncs++;
    nl.plan = full ? kDumps : kRouteDump;
    nl.planLen = full ? (int)(sizeof(kDumps) / sizeof(kDumps[0])) : 1;
    // Whichever dump starts now sees the routes after every flush so far.
    nl.rereadAt = 0;
    sync_begin(mdl, ignored, tally, full, kind, why);
    nl.step = -1;
    dump_next();
}

// After a change the kernel follows with silent route flushes; a burst of
// them (many links going down) is answered by one re-read.
void reread_later(const std::string &why) {
    if (nl.rereadAt == 0) {
        nl.rereadAt = now_s() + 0.05;
        nl.rereadWhy = why;
    } else if (nl.rereadWhy.find(" and more") == std::string::npos && nl.rereadWhy != why) {
        nl.rereadWhy += " and more";
    }
}

void nl_read() {
    static char buf[1 << 17];
    for (int batch = 0; batch < 64; batch++) {
        ssize_t n = recv(nl.fd, buf, sizeof(buf), MSG_DONTWAIT);
        if (n < 0) {
            if (errno == ENOBUFS) {
                // Messages were lost, maybe a part of a dump or its end:
                // the only safe answer is a complete dump again.
                counts.overruns++;
                resync_later(0.05);
                continue;
            }
            return;
        }
        // n stays signed: a last message whose length is not a multiple of
        // four takes it below 0, where NLMSG_OK must see the end.
        for (auto *h = reinterpret_cast<nlmsghdr *>(buf); NLMSG_OK(h, n); h = NLMSG_NEXT(h, n)) {
            bool ours = nl.step >= 0 && h->nlmsg_seq == nl.seq;
            if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR) {
                if (!ours) continue;
                // An interrupted dump may have missed changes; an error
                // (another dump still running) means none was made.
                if ((h->nlmsg_flags & NLM_F_DUMP_INTR) || h->nlmsg_type == NLMSG_ERROR) resync_later(0.1);
                else dump_next();
                continue;
            }
            if (ours && (h->nlmsg_flags & NLM_F_DUMP_INTR)) {
                resync_later(0.1);
                ours = false;
            }
            bool dumped = ours && tally.running;
            std::string line, why;
            if (ignored_note(ignored, mdl, h, dumped, line)) warn(line);
            if (silent_change(watch, h, why) && !ours) reread_later(why);
            linkEv link;
            bool isLink = sync_apply(mdl, tally, h, dumped, &link);
            if (h->nlmsg_type == RTM_NEWNEIGH || h->nlmsg_type == RTM_DELNEIGH) keep_message(keepFd, keeper, mdl, h);
            if (isLink && link.del) {
                for (auto &t : taps)
                    if (t.ifindex == link.ifindex) {
                        t.ifindex = 0;  // the model already forgot it
                        tap_close(t, "was deleted");
                    }
            }
        }
    }
}

// ---- the data-plane session ---------------------------------------------

struct {
    int listenFd = -1;
    int fd = -1;
    bool greeted = false;
    dpGreeting hello;
    std::string in;
    int cpuPort = -1;
    int portCount = 0;
    bool barrier = false;   // a "stats" query is out as a marker
    uint64_t marked = 0;    // model.commands when the marker was sent
    uint64_t synced = 0;    // model.commands the data plane has read
    double first = 0;       // when the first unsynced command was made
    double written = 0;     // when the data plane's socket took the last of them
    double carrierOffAt = 0;  // when the TAPs lose their carrier; 0: not due
} dp;

void dp_close(const char *why) {
    info(std::string("data plane ") + why);
    notify_systemd(std::string("STATUS=data plane ") + why + "; waiting for it");
    close(dp.fd);
    dp.fd = -1;
    dp.greeted = false;
    // The next data plane connects to us first, which a socket still
    // connected to this one's would refuse.
    if (wireUnix) host_unixgram_disconnect(wireFd);
    dp.in.clear();
    dp.barrier = false;
    out.clear();
    outOff = 0;
    dp.carrierOffAt = now_s() + kCarrierGrace;
}

void dp_greeted() {
    std::string why;
    if (wireUnix && !wire_helper_connect(why))
        return dp_close(("refused: the CPU wire's far end: " + why).c_str());
    uid_t owner;
    if (wireRemote.ss_family != AF_UNSPEC && host_udp_owner(wireRemote, owner) && owner != peerUid)
        return dp_close(("refused: the CPU wire's far end belongs to uid " + std::to_string(owner) + ", not " +
                         std::to_string(peerUid))
                            .c_str());
    dp.greeted = true;
    dp.carrierOffAt = 0;  // the new data plane's state lines set it
    if (taps.empty()) {
        for (int p = 0; p < dp.portCount; p++)
            if (p != dp.cpuPort) {
                portConf c;
                std::string err;
                parse_port(std::to_string(p), c, err);
                add_port(c);
            }
    }
    for (auto &t : taps) {
        if (!t.sub && (t.conf.port >= dp.portCount || t.conf.port == dp.cpuPort))
            warn("port " + std::to_string(t.conf.port) + " (" + t.conf.name + ") is " +
                 (t.conf.port == dp.cpuPort ? "the CPU port" : "not a port of this data plane"));
        if (t.fd < 0) {
            std::string err;
            if (!tap_create(t, err)) {
                warn(err);
                t.retryAt = now_s() + 1.0;
            }
        }
    }
    out.clear();
    outOff = 0;
    mdl.replay();
    // The TAPs' first link messages set the ports up.
    nl.resyncAt = now_s();
}

void dp_line(const std::string &l) {
    dpLine d;
    std::string err;
    if (!dp_parse_line(l, dp.greeted, dp.hello, d, err)) return dp_close(("closed: " + err).c_str());
    if (!dp.greeted) {
        dp.cpuPort = dp.hello.cpuPort;
        dp.portCount = dp.hello.ports;
        if (d.kind == DPL_NOMORE) dp_greeted();
        return;
    }
    if (keep_line(keepFd, keeper, l)) return;
    if (d.kind == DPL_STATE) {
        for (auto &t : taps)
            if (t.conf.port == d.a || (t.sub && t.parent == d.a)) set_carrier(t, (int)d.b);
        return;
    }
    if (dp.barrier && d.kind == DPL_STATS_END) {
        dp.barrier = false;
        dp.synced = dp.marked;
        double t = now_s();
        // "written": the commands are in the data plane's socket; "applied":
        // its reply to the marker came back, which the data plane relays
        // on its 100 ms statistics cycle.
        log_say(QXLOG_INFO, "in sync: %zu routes, %zu neighbours, %zu addresses, %llu commands, written %.3f s, "
               "applied %.3f s, at %.3f",
               mdl.routes.size(), mdl.neighs.size(), mdl.addrs.size(), (unsigned long long)mdl.commands,
               dp.written - dp.first, t - dp.first, wall_s());
        notify_systemd("STATUS=in sync: " + std::to_string(mdl.routes.size()) + " routes, " +
                       std::to_string(mdl.neighs.size()) + " neighbours, " + std::to_string(mdl.addrs.size()) +
                       " addresses");
    }
}

void dp_read() {
    char buf[65536];
    ssize_t n = recv(dp.fd, buf, sizeof(buf), MSG_DONTWAIT);
    if (n == 0) return dp_close("closed the session");
    if (n < 0) {
        if (errno != EAGAIN && errno != EINTR) dp_close("session failed");
        return;
    }
    dp.in.append(buf, (size_t)n);
    size_t start = 0, nl_;
    while ((nl_ = dp.in.find('\n', start)) != std::string::npos) {
        std::string l = dp.in.substr(start, nl_ - start);
        if (!l.empty() && l.back() == '\r') l.pop_back();
        dp_line(l);
        if (dp.fd < 0) return;
        start = nl_ + 1;
    }
    dp.in.erase(0, start);
    if (dp.in.size() > 65536) dp.in.clear();  // no report line is that long
}

void dp_write() {
    while (outOff < out.size()) {
        ssize_t n = send(dp.fd, out.data() + outOff, out.size() - outOff, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR) break;
            return dp_close("session failed");
        }
        outOff += (size_t)n;
    }
    if (outOff == out.size()) {
        out.clear();
        outOff = 0;
    } else if (outOff > (1u << 20)) {
        out.erase(0, outOff);
        outOff = 0;
    }
}

volatile sig_atomic_t stopSig = 0;
void on_signal(int s) { stopSig = s; }

}  // namespace

int main(int argc, char **argv) {
    hostProgram = "quarx-cp";
    std::string listenAt = "127.0.0.1:9080", wire, netns, cfgFile;
    std::vector<std::string> portSpecs, tableSpecs, vlanSpecs;
    bool listenGiven = false, logGiven = false;
    static const option opts[] = {
        {"listen", required_argument, nullptr, 'l'}, {"cpu-wire", required_argument, nullptr, 'w'},
        {"netns", required_argument, nullptr, 'n'},  {"config", required_argument, nullptr, 'c'},
        {"port", required_argument, nullptr, 'p'},   {"table", required_argument, nullptr, 't'},
        {"vlan", required_argument, nullptr, 'v'},
        {"no-sysctl", no_argument, nullptr, 1},      {"netlink-buffer", required_argument, nullptr, 2},
        {"log-level", required_argument, nullptr, 3},
        {"remove-taps", no_argument, nullptr, 4},
        {"peer-uid", required_argument, nullptr, 5},   {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},      {nullptr, 0, nullptr, 0}};
    int c;
    while ((c = getopt_long(argc, argv, "l:w:n:c:p:t:v:hV", opts, nullptr)) != -1) {
        switch (c) {
        case 'l':
            listenAt = optarg;
            listenGiven = true;
            break;
        case 'w': wire = optarg; break;
        case 'n': netns = optarg; break;
        case 'c': cfgFile = optarg; break;
        case 'p': portSpecs.push_back(optarg); break;
        case 't': tableSpecs.push_back(optarg); break;
        case 'v': vlanSpecs.push_back(optarg); break;
        case 1: sysctls = false; break;
        case 2: {
            char *end = nullptr;
            long v = strtol(optarg, &end, 10);
            if (*optarg == 0 || *end != 0 || v < 4096 || v > (1L << 30))
                die(std::string("--netlink-buffer '") + optarg + "' is not a number of bytes from 4096 to 1073741824");
            nlBuffer = (int)v;
            break;
        }
        case 3:
            if (!log_level_parse(optarg, logLevel))
                die(std::string("log level '") + optarg + "' is not error, warning, info or debug");
            logGiven = true;
            break;
        case 4: removeTaps = true; break;
        case 5: {
            long v;
            if (!host_parse_int(optarg, 0, 4294967294L, v)) die(std::string("--peer-uid '") + optarg + "' is not a user id");
            peerUid = (uid_t)v;
            break;
        }
        case 'h': usage(stdout); return 0;
        case 'V': printf("quarx-cp %s\n", QUARX_VERSION); return 0;
        default: usage(stderr); return 2;
        }
    }
    if (optind < argc) die(std::string("unexpected argument '") + argv[optind] + "'");
    std::string err;
    fileConf file;
    if (!parse_file(cfgFile.empty() ? kDefaultConfig : cfgFile, !cfgFile.empty(), cfg, file, err)) die(err);
    sockaddr_storage sa;
    socklen_t sl;
    if (!listenGiven && !file.controller.empty()) {
        if (!host_parse_addr(file.controller, "controller", sa, sl, err)) die(file.controllerAt + ": " + err);
        listenAt = file.controller;
    }
    if (wire.empty() && !file.cpuWire.empty()) {
        if (file.cpuWire.find(HOST_UNIXGRAM_PREFIX) != std::string::npos)
            die(file.cpuWireAt + ": a Unix datagram CPU wire is given with --cpu-wire");
        size_t k = file.cpuWire.find(',');
        if (!host_parse_addr(file.cpuWire.substr(0, k), "CPU wire", sa, sl, err) ||
            !host_parse_addr(file.cpuWire.substr(k + 1), "CPU wire", sa, sl, err))
            die(file.cpuWireAt + ": " + err);
        wire = file.cpuWire;
    }
    if (netns.empty()) netns = file.netns;
    if (!logGiven && !file.logLevel.empty() && !log_level_parse(file.logLevel.c_str(), logLevel))
        die(file.logLevelAt + ": log level '" + file.logLevel + "' is not error, warning, info or debug");
    for (auto &s : portSpecs) {
        portConf p;
        if (!parse_port(s, p, err)) die(err);
        cfg.ports.push_back(p);
    }
    for (auto &s : vlanSpecs) {
        vlanConf v;
        if (!parse_vlan(s, v, err)) die(err);
        cfg.vlans.push_back(v);
    }
    for (auto &s : tableSpecs) {
        std::string line = "table " + s;
        size_t eq = line.find('=');
        if (eq != std::string::npos) line.replace(eq, 1, " vrf ");
        if (!parse_line(line, cfg, err)) die("--table " + s + ": " + err);
    }
    if (!check(cfg, err)) die(err);
    if (wire.empty()) die("--cpu-wire LOCAL:PORT,REMOTE:PORT is required (the data plane's CPU port)");
    // TAPs, their addresses and the forwarding switches need CAP_NET_ADMIN,
    // another namespace CAP_SYS_ADMIN: without them nothing here works.
    const int needed[] = {CAP_NET_ADMIN, CAP_SYS_ADMIN};
    std::string missing = privs_missing(needed, netns.empty() ? 1 : 2);
    if (!missing.empty()) die("needs root: " + missing + " missing (run it as root)");
    fdstore_take();

    // Sockets toward the data plane live in the namespace we start in.
    sockaddr_storage wl, wr;
    socklen_t wll, wrl;
    sockaddr_un ul, ur;
    wireUnix = wire.rfind(HOST_UNIXGRAM_PREFIX, 0) == 0;
    if (wireUnix && !host_unixgram_parse(wire, "--cpu-wire", ul, ur, err)) die(err);
    size_t comma = wire.find(',');
    if (wireUnix) {
    } else if (comma == std::string::npos) die("--cpu-wire '" + wire + "' needs LOCAL:PORT,REMOTE:PORT");
    else if (!host_parse_addr(wire.substr(0, comma), "--cpu-wire", wl, wll, err) ||
             !host_parse_addr(wire.substr(comma + 1), "--cpu-wire", wr, wrl, err))
        die(err);
    else if (wl.ss_family == AF_UNIX || wr.ss_family == AF_UNIX)
        die("--cpu-wire '" + wire + "' needs LOCAL:PORT,REMOTE:PORT or " HOST_UNIXGRAM_PREFIX "/LOCAL/PATH,/REMOTE/PATH");
    else if (wl.ss_family != wr.ss_family)
        die("--cpu-wire mixes IPv4 and IPv6");
    std::string listenWarning;
    dp.listenFd = host_listen(listenAt, "--listen", err, listenWarning);
    if (dp.listenFd < 0) die(err);
    host_peer_prepare();  // the data plane's sockets are in this namespace
    int udp = -1;
    std::string wireWarning;
    if (wireUnix) {
        udp = host_unixgram_bind(ul, err, wireWarning);
        if (udp < 0) die(err);
        if (!wire_helper_start(udp, ur, peerUid, err)) die(err);
    } else {
        wireRemote = wr;
        udp = socket(wl.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (udp < 0 || bind(udp, reinterpret_cast<sockaddr *>(&wl), wll) != 0)
            die("cannot bind the CPU wire at " + wire.substr(0, comma) + ": " + strerror(errno));
        if (connect(udp, reinterpret_cast<sockaddr *>(&wr), wrl) != 0) die(std::string("cannot connect the CPU wire: ") + strerror(errno));
        int big = 8 << 20;
        setsockopt(udp, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof(big));
        setsockopt(udp, SOL_SOCKET, SO_SNDBUFFORCE, &big, sizeof(big));
    }
    wireFd = udp;

    if (!netns.empty()) {
        std::string path = netns.find('/') == std::string::npos ? "/var/run/netns/" + netns : netns;
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) die("cannot open network namespace '" + netns + "': " + strerror(errno));
        if (setns(fd, CLONE_NEWNET) != 0) die("cannot enter network namespace '" + netns + "': " + strerror(errno));
        close(fd);
    }
    // A VRF device that is not there would leave its VRF's routes
    // unmirrored without a word; it must exist before we start.
    for (auto &[dev, vrf] : cfg.vrfDevs)
        if (if_nametoindex(dev.c_str()) == 0) {
            auto w = cfg.vrfDevWhere.find(dev);
            die((w == cfg.vrfDevWhere.end() ? std::string() : w->second + ": ") + "VRF device '" + dev +
                "' does not exist" + (netns.empty() ? "" : " in network namespace '" + netns + "'") +
                "; expected an existing Linux VRF device (ip link add " + dev + " type vrf table TABLE)");
        }
    ioctlFd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    nl.fd = rtnl_open(nlBuffer, err);
    if (nl.fd < 0) die(err);
    keepFd = keep_open(err);
    if (keepFd < 0) die(err);
    if (sysctls) {
        write_sysctl("/proc/sys/net/ipv4/ip_forward", "1");
        write_sysctl("/proc/sys/net/ipv6/conf/all/forwarding", "1");
        write_sysctl("/proc/sys/net/ipv4/conf/all/rp_filter", "0");
        write_sysctl("/proc/sys/net/ipv4/conf/all/send_redirects", "0");
    }

    mdl.cfg = &cfg;
    mdl.out = &out;
    mdl.sent = &sentSt;
    for (auto &p : cfg.ports) add_port(p);
    for (auto &v : cfg.vlans) add_vlan(v);
    for (auto &t : taps)
        if (!tap_create(t, err)) die(err);
    // A TAP kept through the restart loses its carrier too if no data plane
    // comes within the grace.
    dp.carrierOffAt = now_s() + kCarrierGrace;
    notify_prepare();
    if (!sandbox_enter(err)) die(err);

    signal(SIGPIPE, SIG_IGN);
    signal(SIGINT, on_signal);
    signal(SIGTERM, on_signal);
    // Said once everything is known to start, so that a mistake found on
    // the way is the only line.
    if (!listenWarning.empty()) warn(listenWarning);
    if (!wireWarning.empty()) warn(wireWarning);
    info("listening on " + listenAt + ", " + std::to_string(taps.size()) + " TAPs");
    // Ready for the data plane to connect: systemd starts quarx-host now.
    notify_systemd("READY=1\nSTATUS=listening on " + listenAt + ", waiting for the data plane");
    resync_start();
    ndPol.rate = (double)cfg.coppArp;
    if (cfg.auditInterval > 0) nl.auditAt = now_s() + cfg.auditInterval;

    static uint8_t frame[65536 + kPortHeader];
    const size_t kOutLimit = 32u << 20;  // commands queued for the data plane
    std::vector<pollfd> pfds;
    std::vector<int> tapAt;
    while (!stopSig) {
        pfds.clear();
        tapAt.clear();
        bool backlog = dp.fd >= 0 && out.size() - outOff > kOutLimit;
        // A slow data plane holds netlink back; an overrun then costs one dump.
        pfds.push_back({nl.fd, (short)(backlog ? 0 : POLLIN), 0});
        pfds.push_back({udp, POLLIN, 0});
        pfds.push_back({dp.fd >= 0 ? dp.fd : dp.listenFd,
                        (short)(POLLIN | (dp.fd >= 0 && outOff < out.size() ? POLLOUT : 0)), 0});
        for (size_t i = 0; i < taps.size(); i++)
            if (taps[i].fd >= 0) {
                pfds.push_back({taps[i].fd, POLLIN, 0});
                tapAt.push_back((int)i);
            }
        int r = poll(pfds.data(), pfds.size(), 50);
        if (r < 0 && errno != EINTR) die(std::string("poll: ") + strerror(errno));
        double t = now_s();

        if (pfds[0].revents & POLLIN) nl_read();
        if (pfds[1].revents & POLLIN) {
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
        if (dp.fd < 0) {
            if (pfds[2].revents & POLLIN) {
                dp.fd = accept4(dp.listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                bool unknown;
                std::string why;
                if (dp.fd >= 0 && !host_peer_ok(dp.fd, false, peerUid, why, unknown)) {
                    // Hung up on before it reads a byte: no state is replayed to it.
                    warn("refusing a data plane: " + why);
                    close(dp.fd);
                    dp.fd = -1;
                } else if (dp.fd >= 0) {
                    int on = 1;
                    setsockopt(dp.fd, IPPROTO_TCP, 1 /* TCP_NODELAY */, &on, sizeof(on));
                    dp.portCount = 0;
                    dp.cpuPort = -1;
                    dp.hello = dpGreeting{};
                    info("data plane connected");
                }
            }
        } else {
            if (pfds[2].revents & (POLLIN | POLLHUP | POLLERR)) dp_read();
            if (dp.fd >= 0 && (pfds[2].revents & POLLOUT)) dp_write();
        }
        for (size_t i = 0; i < tapAt.size(); i++) {
            if (!(pfds[3 + i].revents & (POLLIN | POLLERR | POLLHUP))) continue;
            tapDev &td = taps[tapAt[i]];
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
        static double neighFlushAt = 0;
        if (t >= neighFlushAt) {
            mdl.flush_neighbours();
            neighFlushAt = t + 0.1;
        }
        // 20,000 prefixes take about 20 ms.
        if (sentJob.active && sent_audit_step(mdl, sentSt, sentJob, 20000)) {
            std::string l = sent_audit_line(sentJob.diff, totals);
            if (!l.empty()) warn(l);
        }
        if (nl.step < 0 && nl.resyncAt > 0 && t >= nl.resyncAt) {
            nl.resyncAt = 0;
            resync_start();
        } else if (nl.step < 0 && nl.auditAt > 0 && t >= nl.auditAt) {
            nl.auditAt = t + cfg.auditInterval;
            resync_start(SYNC_AUDIT, "every " + std::to_string(cfg.auditInterval) + " s");
        } else if (nl.step < 0 && nl.rereadAt > 0 && t >= nl.rereadAt) {
            resync_start(SYNC_REREAD, nl.rereadWhy);
        }
        if (dp.fd < 0 && dp.carrierOffAt > 0 && t >= dp.carrierOffAt) {
            dp.carrierOffAt = 0;
            for (auto &td : taps) set_carrier(td, 0);
        }
        if (dp.fd < 0 || !dp.greeted) {
            // Nobody to tell: the model is the truth and is replayed on connect.
            out.clear();
            outOff = 0;
            continue;
        }
        if (outOff < out.size()) dp_write();
        // A "stats" query behind the commands comes back once the data
        // plane has read all of them: that is when the state is in quarx.
        if (mdl.commands != dp.synced && dp.first == 0) dp.first = t;
        if (!dp.barrier && dp.fd >= 0 && outOff == out.size() && mdl.commands != dp.synced && dp.cpuPort >= 0) {
            dp.marked = mdl.commands;
            dp.written = t;
            out += "stats " + std::to_string(dp.cpuPort) + "\n";
            dp.barrier = true;
            dp_write();
        }
        if (mdl.commands == dp.synced) dp.first = 0;
    }
    notify_systemd("STOPPING=1");
    for (auto &td : taps) {
        int keep = 0;
        if (removeTaps && td.fd >= 0) {
            fdstore_drop(td.conf.name);
            ioctl(td.fd, TUNSETPERSIST, keep);
        }
    }
    log_say(QXLOG_INFO,
            "%s; punted in %llu (short %llu, samples %llu, no TAP %llu, TAP errors %llu, ARP/ND over the "
            "rate %llu), "
            "sent %llu (errors %llu), netlink overruns %llu, dumps %llu, refused routes %llu, neighbours %llu; "
            "audits %llu (differences %llu, from what quarx was told %llu), route re-reads %llu (differences %llu), "
            "neighbours marked used %llu%s%s",
            stopSig == SIGINT ? "interrupted" : "terminated", (unsigned long long)counts.puntIn,
            (unsigned long long)counts.puntShort, (unsigned long long)counts.puntSample,
            (unsigned long long)counts.puntNoTap, (unsigned long long)counts.puntTapErr,
            (unsigned long long)ndPol.dropped, (unsigned long long)counts.tapOut, (unsigned long long)counts.tapOutErr,
            (unsigned long long)counts.overruns, (unsigned long long)counts.resyncs,
            (unsigned long long)mdl.refusedRoutes, (unsigned long long)mdl.refusedNeighbours,
            (unsigned long long)totals.audits, (unsigned long long)totals.auditDifferences,
            (unsigned long long)totals.sentDifferences,
            (unsigned long long)totals.rereads, (unsigned long long)totals.rereadDifferences,
            (unsigned long long)keeper.uses, ignored_summary(ignored).empty() ? "" : "; not mirrored: ",
            ignored_summary(ignored).c_str());
    return 0;
}
