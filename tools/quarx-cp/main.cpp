// quarx-cp: runs quarx under the Linux network stack. Each data-plane port
// is mirrored by a TAP device; frames punted to the CPU port enter the TAP
// of their port and frames the kernel sends on a TAP leave through the
// data-plane port, so the kernel answers ARP/ND, ICMP and the routing
// protocols. Addresses, neighbours and routes the kernel holds are turned
// into data-plane commands.
#include <fcntl.h>
#include <linux/capability.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cp.h"
#include "fdstore.h"
#include "log.h"
#include "notify.h"
#include "privs.h"
#include "rtnl.h"
#include "sandbox.h"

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
std::string out;  // commands not yet written to the data plane
size_t outOff = 0;
ndPolicer ndPol;
ignoredSet ignored;  // kernel objects quarx-cp does not map
linkWatch watch;     // link states, to see the kernel's silent flushes
syncTally tally;     // the dump sequence running
syncTotals totals;
neighKeeper keeper;  // neighbours quarx forwards to, kept confirmed
int keepFd = -1;
sentState sentSt;  // what the data plane was told, for the audits
sentAuditJob sentJob;

cpCounts counts{};

}  // namespace cp

using namespace cp;

namespace {

// The handler only stores the signal number; the main loop tests it once per pass and then leaves.
volatile sig_atomic_t stopSig = 0;
void on_signal(int s) { stopSig = s; }

}  // namespace

int main(int argc, char **argv) {
    hostProgram = "quarx-cp";
    std::string listenAt = "127.0.0.1:9080", wire, netns;
    if (int rc = options_parse(argc, argv, listenAt, wire, netns); rc >= 0) return rc;
    std::string err;
    // TAPs, their addresses and the forwarding switches need CAP_NET_ADMIN,
    // another namespace CAP_SYS_ADMIN: without them nothing here works.
    const int needed[] = {CAP_NET_ADMIN, CAP_SYS_ADMIN};
    std::string missing = privs_missing(needed, netns.empty() ? 1 : 2);
    if (!missing.empty()) die("needs root: " + missing + " missing (run it as root)");
    fdstore_take();

    // Sockets toward the data plane live in the namespace we start in.
    std::string listenWarning;
    std::string wireWarning;
    int udp = dp_sockets(listenAt, wire, listenWarning, wireWarning);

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
        pfds.push_back(
            {dp.fd >= 0 ? dp.fd : dp.listenFd, (short)(POLLIN | (dp.fd >= 0 && outOff < out.size() ? POLLOUT : 0)), 0});
        for (size_t i = 0; i < taps.size(); i++)
            if (taps[i].fd >= 0) {
                pfds.push_back({taps[i].fd, POLLIN, 0});
                tapAt.push_back((int)i);
            }
        int r = poll(pfds.data(), pfds.size(), 50);
        if (r < 0 && errno != EINTR) die(std::string("poll: ") + strerror(errno));
        double t = now_s();

        if (pfds[0].revents & POLLIN) nl_read();
        if (pfds[1].revents & POLLIN) punt_in(udp, t);
        if (dp.fd < 0) {
            if (pfds[2].revents & POLLIN) dp_accept();
        } else {
            if (pfds[2].revents & (POLLIN | POLLHUP | POLLERR)) dp_read();
            if (dp.fd >= 0 && (pfds[2].revents & POLLOUT)) dp_write();
        }
        for (size_t i = 0; i < tapAt.size(); i++) {
            if (!(pfds[3 + i].revents & (POLLIN | POLLERR | POLLHUP))) continue;
            tapDev &td = taps[tapAt[i]];
            tap_out(td, udp);
        }

        taps_retry(t);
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
        resync_due(t);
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
        dp_flush(t);
    }
    notify_systemd("STOPPING=1");
    taps_at_exit();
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
            (unsigned long long)totals.sentDifferences, (unsigned long long)totals.rereads,
            (unsigned long long)totals.rereadDifferences, (unsigned long long)keeper.uses,
            ignored_summary(ignored).empty() ? "" : "; not mirrored: ", ignored_summary(ignored).c_str());
    return 0;
}
