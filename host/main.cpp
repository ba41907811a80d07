// quarx-host: runs the quarx data plane on Linux interfaces, UDP wires and
// TAP devices, under a controller reached over TCP.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <linux/capability.h>
#include <arpa/inet.h>
#include <netdb.h>
#include <pthread.h>
#include <string>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "ports.h"
#include "quarx.h"

#ifndef QUARX_VERSION
#define QUARX_VERSION "0"
#endif

static void usage(FILE *out) {
    fprintf(out,
            "Usage: quarx-host [OPTION]... PORT...\n"
            "Run the quarx data plane on the given ports (port 0, 1, ... in order).\n"
            "\n"
            "PORT is one of:\n"
            "  NAME | if:NAME                 a Linux interface, through an AF_PACKET socket\n"
            "  udp:LOCAL:PORT,REMOTE:PORT     a UDP wire, one frame per datagram\n"
            "                                 (IPv6 addresses in brackets: [::1]:9000)\n"
            "  tap:NAME                       a TAP device, created if absent\n"
            "\n"
            "Options:\n"
            "  -c, --controller ADDR:PORT  controller to connect to (default 127.0.0.1:9080)\n"
            "  -p, --platform NAME         platform name in the greeting (default linux)\n"
            "  -C, --cpu-port N            which port is the CPU port (default: the last)\n"
            "      --console               run the console on standard input\n"
            "      --no-console            never run the console (default: when stdin is a terminal)\n"
            "  -h, --help                  show this help and exit\n"
            "  -V, --version               show the version and exit\n"
            "\n"
            "Needs root (raw sockets, and the data plane drops to uid/gid 1 after the\n"
            "greeting, keeping only CAP_NET_ADMIN to apply port state and MTU).\n"
            "Offloads: GRO is switched off on each interface; checksums left to offload\n"
            "are completed in software; frames larger than the MTU are dropped.\n");
}

[[noreturn]] static void die(const std::string &msg) {
    fprintf(stderr, "quarx-host: %s\n", msg.c_str());
    exit(2);
}

static bool parse_int(const char *s, long lo, long hi, long &out) {
    char *end = nullptr;
    errno = 0;
    long v = strtol(s, &end, 10);
    if (errno != 0 || end == s || *end != 0 || v < lo || v > hi) return false;
    out = v;
    return true;
}

static int connect_controller(const std::string &spec) {
    size_t colon = spec.rfind(':');
    if (colon == std::string::npos || colon == 0) die("controller '" + spec + "' is not ADDRESS:PORT");
    std::string host = spec.substr(0, colon), port = spec.substr(colon + 1);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    long pn;
    if (!parse_int(port.c_str(), 1, 65535, pn)) die("controller port '" + port + "' is not a TCP port number");
    sockaddr_storage addr{};
    socklen_t alen;
    auto *v4 = reinterpret_cast<sockaddr_in *>(&addr);
    auto *v6 = reinterpret_cast<sockaddr_in6 *>(&addr);
    if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons((uint16_t)pn);
        alen = sizeof(*v4);
    } else if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons((uint16_t)pn);
        alen = sizeof(*v6);
    } else {
        die("controller address '" + host + "' is not a numeric IPv4 or IPv6 address");
    }
    time_t last = 0;
    for (;;) {
        int fd = socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) die(std::string("cannot open a TCP socket: ") + strerror(errno));
        if (connect(fd, reinterpret_cast<sockaddr *>(&addr), alen) == 0) return fd;
        int e = errno;
        close(fd);
        time_t now = time(nullptr);
        if (now - last >= 5) {
            fprintf(stderr, "quarx-host: waiting for the controller at %s (%s)\n", spec.c_str(), strerror(e));
            last = now;
        }
        usleep(200000);
    }
}

// The data plane switches to uid/gid 1 in its greeting; keep CAP_NET_ADMIN
// (and nothing else) across that switch so that the controller's state and
// MTU commands still work.
static void keep_caps_begin() { prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0); }

static void keep_caps_end() {
    __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    data[0].effective = data[0].permitted = 1u << CAP_NET_ADMIN;
    if (syscall(SYS_capset, &hdr, data) != 0)
        fprintf(stderr, "quarx-host: cannot keep CAP_NET_ADMIN (%s): port state and MTU commands will fail\n",
                strerror(errno));
    prctl(PR_SET_KEEPCAPS, 0, 0, 0, 0);
}

static void *run_sock(void *) { doSockLoop(); return nullptr; }
static void *run_stat(void *) { doStatLoop(); return nullptr; }
static void *run_console(void *) { doMainLoop(); return nullptr; }
static void *run_port(void *arg) {
    port_rxloop((int)(long)arg);
    return nullptr;
}

static void start(void *(*fn)(void *), void *arg) {
    pthread_t t;
    if (pthread_create(&t, nullptr, fn, arg) != 0) die("cannot start a thread");
    pthread_detach(t);
}

int main(int argc, char **argv) {
    std::string controller = "127.0.0.1:9080";
    std::string platform = "linux";
    long cpu = -1;
    int console = -1;
    static const option opts[] = {
        {"controller", required_argument, nullptr, 'c'}, {"platform", required_argument, nullptr, 'p'},
        {"cpu-port", required_argument, nullptr, 'C'},   {"console", no_argument, nullptr, 1},
        {"no-console", no_argument, nullptr, 2},          {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},           {nullptr, 0, nullptr, 0}};
    int c;
    while ((c = getopt_long(argc, argv, "c:p:C:hV", opts, nullptr)) != -1) {
        switch (c) {
        case 'c': controller = optarg; break;
        case 'p': platform = optarg; break;
        case 'C':
            if (!parse_int(optarg, 0, 127, cpu)) die(std::string("CPU port '") + optarg + "' is not a number from 0 to 127");
            break;
        case 1: console = 1; break;
        case 2: console = 0; break;
        case 'h': usage(stdout); return 0;
        case 'V': printf("quarx-host %s\n", QUARX_VERSION); return 0;
        default: usage(stderr); return 2;
        }
    }
    if (platform.empty() || platform.find_first_of(" \t\r\n") != std::string::npos)
        die("platform name must be one word");
    int n = argc - optind;
    if (n < 1) {
        usage(stderr);
        die("no ports given");
    }
    if (n > 128) die("at most 128 ports, " + std::to_string(n) + " given");
    if (cpu < 0) cpu = n - 1;
    if (cpu >= n) die("CPU port " + std::to_string(cpu) + " is out of range: ports are 0 to " + std::to_string(n - 1));
    for (int i = 0; i < n; i++) {
        std::string err;
        if (!port_parse(argv[optind + i], hostPorts[i], err)) die("port " + std::to_string(i) + ": " + err);
    }
    for (int i = 0; i < n; i++) {
        std::string err;
        if (!port_open(hostPorts[i], err)) die("port " + std::to_string(i) + ": " + err);
    }
    hostPortCount = n;

    // Signals are taken by the main thread only.
    sigset_t sigs;
    sigemptyset(&sigs);
    sigaddset(&sigs, SIGINT);
    sigaddset(&sigs, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
    signal(SIGPIPE, SIG_IGN);

    dataPorts = n;
    cpuPort = (int)cpu;
    for (int i = 0; i < n; i++) initIface(i, hostPorts[i].ifname.data());
    initTables();
    commandSock = connect_controller(controller);
    keep_caps_begin();
    doNegotiate(platform.data());
    keep_caps_end();
    commandScar = nullptr;
    start(run_sock, nullptr);
    start(run_stat, nullptr);
    if (console == 1 || (console == -1 && isatty(0))) start(run_console, nullptr);
    for (int i = 0; i < n; i++) start(run_port, (void *)(long)i);

    int sig = 0;
    sigwait(&sigs, &sig);
    fprintf(stderr, "quarx-host: %s, exiting\n", sig == SIGINT ? "interrupted" : "terminated");
    // The library's threads never end; leave without running the global
    // destructors under their feet. Only our own streams are flushed: the
    // command thread holds the controller stream's lock inside its read.
    fflush(stdout);
    fflush(stderr);
    _exit(0);
}
