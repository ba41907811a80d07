// The session with the data plane: its greeting, the state replayed to
// it, the commands written and the reports read.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "addr.h"
#include "channel.h"
#include "cp.h"
#include "log.h"
#include "notify.h"
#include "unixgram.h"
#include "wirehelper.h"

namespace cp {

dpState dp;
uid_t peerUid = 0;
// Stays AF_UNSPEC when the wire is a Unix one, and that is how dp_greeted knows to leave out the
// UDP owner check.
sockaddr_storage wireRemote{};
int wireFd = -1;
bool wireUnix = false;  // a Unix datagram wire: connected to each data plane

namespace {

// Ends the session but leaves the model alone. Commands still in out are dropped, possibly in
// mid-line, because the next data plane gets the whole state replayed once it has greeted. Callers
// notice the end by dp.fd being -1.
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
    // The TAPs do not lose their carrier here: this only sets the deadline, and a greeting
    // completed before it clears the deadline again.
    dp.carrierOffAt = now_s() + kCarrierGrace;
}

// Runs when the greeting is complete. Both checks of the wire's far end come before dp.greeted is
// set and before the replay, so a refused data plane has been sent none of the state.
void dp_greeted() {
    std::string why;
    if (wireUnix && !wire_helper_connect(why)) return dp_close(("refused: the CPU wire's far end: " + why).c_str());
    uid_t owner;
    if (wireRemote.ss_family != AF_UNSPEC && host_udp_owner(wireRemote, owner) && owner != peerUid)
        return dp_close(("refused: the CPU wire's far end belongs to uid " + std::to_string(owner) + ", not " +
                         std::to_string(peerUid))
                            .c_str());
    dp.greeted = true;
    dp.carrierOffAt = 0;  // the new data plane's state lines set it
    // With no TAP configured, the ports come from the greeting, each set up from its bare number:
    // 4 ports with CPU port 3 give ports 0, 1 and 2.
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
        // A TAP that cannot be made does not end the session; it is due for another try a second
        // later.
        if (t.fd < 0) {
            std::string err;
            if (!tap_create(t, err)) {
                warn(err);
                t.retryAt = now_s() + 1.0;
            }
        }
    }
    // Commands queued before this point must not go out ahead of the replay, which states
    // everything from the start.
    out.clear();
    outOff = 0;
    mdl.replay();
    // The TAPs' first link messages set the ports up.
    nl.resyncAt = now_s();
}

// Until the greeting is done, each line only fills in dp.hello, and the one that ends it starts
// the replay. After that the neighbour keeper gets the first look, and a line it takes goes no
// further.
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
        // One state line can set several TAPs: the port's own and those of the subinterfaces on
        // it.
        for (auto &t : taps)
            if (t.conf.port == d.a || (t.sub && t.parent == d.a)) set_carrier(t, (int)d.b);
        return;
    }
    if (dp.barrier && d.kind == DPL_STATS_END) {
        dp.barrier = false;
        // Takes the count noted when the marker was sent, not the current one. If the marker went
        // out at 500 commands and there are 520 now, synced becomes 500 and dp_flush sends another
        // marker for the other 20.
        dp.synced = dp.marked;
        double t = now_s();
        // "written": the commands are in the data plane's socket; "applied":
        // its reply to the marker came back, which the data plane relays
        // on its 100 ms statistics cycle.
        log_say(QXLOG_INFO,
                "in sync: %zu routes, %zu neighbours, %zu addresses, %llu commands, written %.3f s, "
                "applied %.3f s, at %.3f",
                mdl.routes.size(), mdl.neighs.size(), mdl.addrs.size(), (unsigned long long)mdl.commands,
                dp.written - dp.first, t - dp.first, wall_s());
        notify_systemd("STATUS=in sync: " + std::to_string(mdl.routes.size()) + " routes, " +
                       std::to_string(mdl.neighs.size()) + " neighbours, " + std::to_string(mdl.addrs.size()) +
                       " addresses");
    }
}

}  // namespace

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
    // Takes the complete lines one by one; an unfinished last line stays in dp.in until a later
    // read brings the rest.
    while ((nl_ = dp.in.find('\n', start)) != std::string::npos) {
        std::string l = dp.in.substr(start, nl_ - start);
        if (!l.empty() && l.back() == '\r') l.pop_back();
        dp_line(l);
        // dp_line may have closed the session, which empties dp.in, so start no longer points into
        // it.
        if (dp.fd < 0) return;
        start = nl_ + 1;
    }
    dp.in.erase(0, start);
    if (dp.in.size() > 65536) dp.in.clear();  // no report line is that long
}

void dp_write() {
    while (outOff < out.size()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error handled below, instead of a
        // SIGPIPE that would end the process.
        ssize_t n = send(dp.fd, out.data() + outOff, out.size() - outOff, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR) break;
            return dp_close("session failed");
        }
        outOff += (size_t)n;
    }
    // The part already sent is cut off only once it exceeds 1 MiB, since each cut moves all the
    // remaining bytes to the front.
    if (outOff == out.size()) {
        out.clear();
        outOff = 0;
    } else if (outOff > (1u << 20)) {
        out.erase(0, outOff);
        outOff = 0;
    }
}

int dp_sockets(const std::string &listenAt, const std::string &wire, std::string &listenWarning,
               std::string &wireWarning) {
    std::string err;
    sockaddr_storage wl, wr;
    socklen_t wll, wrl;
    sockaddr_un ul, ur;
    // The prefix alone decides the kind of wire; everything below, and the session code later,
    // goes by this flag.
    wireUnix = wire.rfind(HOST_UNIXGRAM_PREFIX, 0) == 0;
    if (wireUnix && !host_unixgram_parse(wire, "--cpu-wire", ul, ur, err)) die(err);
    size_t comma = wire.find(',');
    if (wireUnix) {
    } else if (comma == std::string::npos) die("--cpu-wire '" + wire + "' needs LOCAL:PORT,REMOTE:PORT");
    else if (!host_parse_addr(wire.substr(0, comma), "--cpu-wire", wl, wll, err) ||
             !host_parse_addr(wire.substr(comma + 1), "--cpu-wire", wr, wrl, err))
        die(err);
    else if (wl.ss_family == AF_UNIX || wr.ss_family == AF_UNIX)
        die("--cpu-wire '" + wire +
            "' needs LOCAL:PORT,REMOTE:PORT or " HOST_UNIXGRAM_PREFIX "/LOCAL/PATH,/REMOTE/PATH");
    else if (wl.ss_family != wr.ss_family) die("--cpu-wire mixes IPv4 and IPv6");
    dp.listenFd = host_listen(listenAt, "--listen", err, listenWarning);
    if (dp.listenFd < 0) die(err);
    host_peer_prepare();  // the data plane's sockets are in this namespace
    int udp = -1;
    if (wireUnix) {
        udp = host_unixgram_bind(ul, err, wireWarning);
        if (udp < 0) die(err);
        if (!wire_helper_start(udp, ur, peerUid, err)) die(err);
    } else {
        wireRemote = wr;
        udp = socket(wl.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (udp < 0 || bind(udp, reinterpret_cast<sockaddr *>(&wl), wll) != 0)
            die("cannot bind the CPU wire at " + wire.substr(0, comma) + ": " + strerror(errno));
        // A connected UDP socket receives datagrams from this remote address only, and can send
        // without naming it.
        if (connect(udp, reinterpret_cast<sockaddr *>(&wr), wrl) != 0)
            die(std::string("cannot connect the CPU wire: ") + strerror(errno));
        // Asks for 8 MiB each way. The FORCE options pass the system's limit but need
        // CAP_NET_ADMIN; without it the calls fail and the default sizes stay.
        int big = 8 << 20;
        setsockopt(udp, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof(big));
        setsockopt(udp, SOL_SOCKET, SO_SNDBUFFORCE, &big, sizeof(big));
    }
    wireFd = udp;
    return udp;
}

void dp_accept() {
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
        // Forgets the previous data plane's ports. While cpuPort is -1, dp_flush sends no marker.
        dp.portCount = 0;
        dp.cpuPort = -1;
        dp.hello = dpGreeting{};
        info("data plane connected");
    }
}

// Keeps at most one marker out. Commands made while it is under way leave mdl.commands ahead of
// dp.synced, so the call after the reply sends the next one.
void dp_flush(double t) {
    if (outOff < out.size()) dp_write();
    // A "stats" query behind the commands comes back once the data
    // plane has read all of them: that is when the state is in quarx.
    if (mdl.commands != dp.synced && dp.first == 0) dp.first = t;
    if (!dp.barrier && dp.fd >= 0 && outOff == out.size() && mdl.commands != dp.synced && dp.cpuPort >= 0) {
        dp.marked = mdl.commands;
        dp.written = t;
        // Appended to out directly, so mdl.commands does not grow and the marker never makes the
        // state look unsynced by itself.
        out += "stats " + std::to_string(dp.cpuPort) + "\n";
        dp.barrier = true;
        dp_write();
    }
    if (mdl.commands == dp.synced) dp.first = 0;
}

}  // namespace cp
