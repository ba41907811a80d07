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
#include "channel.h"
#include "conffile.h"
#include "cp.h"
#include "fdstore.h"
#include "log.h"
#include "notify.h"
#include "privs.h"
#include "rtnl.h"
#include "sandbox.h"
#include "unixgram.h"
#include "wire.h"
#include "wirehelper.h"

#ifndef QUARX_VERSION
#define QUARX_VERSION "0"
#endif

namespace cp {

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

config cfg;
model mdl;
std::string out;           // commands not yet written to the data plane
size_t outOff = 0;
ndPolicer ndPol;
ignoredSet ignored;        // kernel objects quarx-cp does not map
linkWatch watch;           // link states, to see the kernel's silent flushes
syncTally tally;           // the dump sequence running
syncTotals totals;
neighKeeper keeper;        // neighbours quarx forwards to, kept confirmed
int keepFd = -1;
sentState sentSt;          // what the data plane was told, for the audits
sentAuditJob sentJob;

cpCounts counts{};

}  // namespace cp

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
