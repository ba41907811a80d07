// Signals, threads, the controller connection and the library's start-up
// order.
#include <fcntl.h>
#include <linux/capability.h>
#include <poll.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "channel.h"
#include "hostcommon.h"
#include "hostconsole.h"
#include "hostmetrics.h"
#include "notify.h"
#include "privs.h"
#include "quarx.h"
#include "seccomp.h"

volatile sig_atomic_t hostStop;

static void stop_signals(sigset_t &s) {
    sigemptyset(&s);
    sigaddset(&s, SIGINT);
    sigaddset(&s, SIGTERM);
}

void host_signals_block() {
    sigset_t s;
    stop_signals(s);
    pthread_sigmask(SIG_BLOCK, &s, nullptr);
    signal(SIGPIPE, SIG_IGN);
}

static void on_stop(int sig) { hostStop = sig; }

void host_signals_catch() {
    struct sigaction sa {};
    sa.sa_handler = on_stop;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sigset_t s;
    stop_signals(s);
    pthread_sigmask(SIG_UNBLOCK, &s, nullptr);
}

void host_say_stopped() {
    if (hostStop) log_say(QXLOG_INFO, "%s, exiting", hostStop == SIGINT ? "interrupted" : "terminated");
}

void host_exit() {
    // The library's threads never end; leave without running the global
    // destructors under their feet. Only our own streams are flushed: the
    // command thread holds the controller stream's lock inside its read.
    fflush(stdout);
    fflush(stderr);
    _exit(0);
}

bool host_wait_stop(int ms) {
    if (hostStop) return true;
    // A signal cuts the sleep short (the handler has no SA_RESTART).
    timespec ts{ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&ts, nullptr);
    return hostStop != 0;
}

void host_start_thread(void *(*fn)(void *), void *arg) {
    sigset_t s, old;
    stop_signals(s);
    pthread_sigmask(SIG_BLOCK, &s, &old);
    pthread_t t;
    int rc = pthread_create(&t, nullptr, fn, arg);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (rc != 0) host_die(std::string("cannot start a thread: ") + strerror(rc));
    pthread_detach(t);
}

// One attempt, bounded to a second so that a silent address (no RST, no
// answer) still lets the stop flag be seen.
static int try_connect(const sockaddr_storage &addr, socklen_t alen, int &err) {
    int fd = socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) host_die(std::string("cannot open a socket: ") + strerror(errno));
    if (connect(fd, reinterpret_cast<const sockaddr *>(&addr), alen) != 0) {
        if (errno != EINPROGRESS) {
            err = errno;
            close(fd);
            return -1;
        }
        pollfd p{fd, POLLOUT, 0};
        if (poll(&p, 1, 1000) != 1) {
            err = ETIMEDOUT;
            close(fd);
            return -1;
        }
        socklen_t l = sizeof(err);
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &l);
        if (err != 0) {
            close(fd);
            return -1;
        }
    }
    // The library reads and writes it through blocking standard I/O.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

int host_connect_controller(const std::string &spec, long peerUid) {
    sockaddr_storage addr;
    socklen_t alen;
    std::string err;
    if (!host_parse_addr(spec, "controller", addr, alen, err)) host_die(err);
    time_t last = 0;
    std::string lastRefusal;
    while (!hostStop) {
        int e = 0;
        int fd = try_connect(addr, alen, e);
        time_t now = time(nullptr);
        if (fd >= 0) {
            // Nothing of ours, not even the greeting, goes to a stranger.
            bool unknown;
            std::string why;
            if (host_peer_ok(fd, true, (uid_t)peerUid, why, unknown)) {
                if (unknown)
                    log_say(QXLOG_WARNING, "the controller at %s is not on this machine: its user cannot be checked",
                            spec.c_str());
                else if (addr.ss_family != AF_UNIX) log_say(QXLOG_WARNING, "%s", host_tcp_warning(spec).c_str());
                return fd;
            }
            close(fd);
            if (why != lastRefusal || now - last >= 5) {
                log_say(QXLOG_ERROR, "refusing the controller at %s: %s", spec.c_str(), why.c_str());
                last = now;
                lastRefusal = why;
            }
        } else if (now - last >= 5) {
            log_say(QXLOG_INFO, "waiting for the controller at %s (%s)", spec.c_str(), strerror(e));
            last = now;
        }
        host_wait_stop(200);
    }
    return -1;
}

// A data plane never starts programs, traces processes, mounts or loads
// kernel code: refuse those system calls from now on (EPERM), whatever a
// bug would make of the process; calls through another architecture's
// entry kill it. The filter covers every thread already running too (a
// DPDK host's lcores exist before the greeting).
static void deny_syscalls() {
    std::string err;
    if (!host_seccomp(hostDeniedSyscalls, hostDeniedCount, true, err)) log_say(QXLOG_WARNING, "%s", err.c_str());
}

// Before the greeting: the bounding set shrinks to CAP_NET_ADMIN (this
// needs CAP_SETPCAP, which we still have as root), and capabilities are
// kept across the library's switch to uid/gid 1.
static void harden_begin() {
    int failed = 0, err = 0;
    for (int c = 0; c <= 63; c++) {
        if (c == CAP_NET_ADMIN) continue;
        if (prctl(PR_CAPBSET_READ, c, 0, 0, 0) == 1 && prctl(PR_CAPBSET_DROP, c, 0, 0, 0) != 0 && c <= CAP_LAST_CAP) {
            failed++;
            err = errno;
        }
    }
    if (failed) log_say(QXLOG_WARNING, "cannot drop %d capabilities from the bounding set: %s", failed, strerror(err));
    prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0);
}

// What the start-up needs: switching to uid/gid 1, shrinking the bounding
// set, and CAP_NET_ADMIN kept for port state and MTU. Checked before the
// controller is even dialled, so that a missing privilege is one message
// rather than a trail of failures behind the greeting.
static void check_privileges() {
    static const int needed[] = {CAP_SETUID, CAP_SETGID, CAP_SETPCAP, CAP_NET_ADMIN};
    std::string missing = privs_missing(needed, 4);
    if (!missing.empty()) host_die("needs root: " + missing + " missing (run it as root)");
}

// After it: CAP_NET_ADMIN alone (the controller's state and MTU commands
// need it), nothing inheritable or ambient, and no way back through a
// setuid program.
static void harden_end() {
    prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
    __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    data[0].effective = data[0].permitted = 1u << CAP_NET_ADMIN;
    if (syscall(SYS_capset, &hdr, data) != 0)
        log_say(QXLOG_WARNING, "cannot keep CAP_NET_ADMIN (%s): port state and MTU commands will fail",
                strerror(errno));
    prctl(PR_SET_KEEPCAPS, 0, 0, 0, 0);
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        host_die(std::string("cannot set no_new_privs: ") + strerror(errno));
    deny_syscalls();
}

static void *run_sock(void *) {
    doSockLoop();
    return nullptr;
}
static void *run_stat(void *) {
    doStatLoop();
    return nullptr;
}
static void *run_console(void *) { host_console_stdin(); }

int host_bring_up(const hostOptions &o, const hostBringUp &b) {
    check_privileges();
    dataPorts = b.ports;
    cpuPort = b.cpuPort;
    for (int i = 0; i < b.ports; i++) initIface(i, const_cast<char *>((*b.names)[i].c_str()));
    initTables();
    notify_systemd("STATUS=connecting to the controller at " + o.controller);
    int fd = host_connect_controller(o.controller, o.peerUid);
    if (fd < 0) return -1;
    commandSock = fd;
    std::string err;
    if (b.beforeGreeting && !b.beforeGreeting(o.peerUid, err)) host_die(err);
    // Root's socket, made before the privileges go.
    if (!host_console_open(o.consoleSocket, err)) {
        // Several routers on one machine: only the first gets the default.
        if (o.consoleSocketGiven) host_die(err);
        fprintf(stderr, "%s: %s; no attachable console (give --console-socket PATH)\n", hostProgram, err.c_str());
    }
    // A port below 1024 needs root too.
    if (!host_metrics_open(o.metrics, err)) host_die(err);
    harden_begin();
    doNegotiate(const_cast<char *>(o.platform.c_str()));
    harden_end();
    commandScar = b.commandScar;
    bool console = o.console == 1 || (o.console == -1 && isatty(0));
    // The echo of every command line (one per route) is for someone at the
    // console; elsewhere only at debug level. The command thread reads the
    // variable as it starts, and quarxNOCMDS set by the user still wins.
    if (!console && logLevel < QXLOG_DEBUG) setenv("quarxNOCMDS", "1", 0);
    log_say(QXLOG_INFO, "in session with the controller at %s: %d ports, CPU port %d", o.controller.c_str(), b.ports,
            b.cpuPort);
    notify_systemd("READY=1\nSTATUS=in session with the controller at " + o.controller);
    host_start_thread(run_sock, nullptr);
    host_start_thread(run_stat, nullptr);
    if (console) host_start_thread(run_console, nullptr);
    host_console_start();
    host_metrics_start();
    return 0;
}
