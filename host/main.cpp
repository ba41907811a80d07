// quarx-host: runs the quarx data plane on Linux interfaces, UDP wires and
// TAP devices, under a controller reached over TCP.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <cstddef>
#include <linux/audit.h>
#include <linux/capability.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <arpa/inet.h>
#include <netdb.h>
#include <pthread.h>
#include <sched.h>
#include <string>
#include <vector>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "ports.h"
#include "tx.h"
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
            "  -t, --threads N             packet threads per Linux interface (default 1, at most 64);\n"
            "                              flows are spread over them by a hash of their addresses\n"
            "      --cpus LIST             CPUs for the packet threads, e.g. 2,3,4 or 2-4: thread k of\n"
            "                              port p runs on the (p*N+k)-th CPU of the list, wrapping\n"
            "                              (default: the CPUs this process may run on, in order);\n"
            "                              keep them apart from the CPUs that do the interfaces'\n"
            "                              receive processing (IRQ affinity, RPS): sharing a CPU with\n"
            "                              it, a thread is starved by the kernel under overload\n"
            "      --console               run the console on standard input\n"
            "      --no-console            never run the console (default: when stdin is a terminal)\n"
            "  -h, --help                  show this help and exit\n"
            "  -V, --version               show the version and exit\n"
            "\n"
            "Needs root (raw sockets). After the greeting the process runs as uid/gid 1\n"
            "with CAP_NET_ADMIN only (to apply port state and MTU), an equally reduced\n"
            "bounding set, no_new_privs, and a filter refusing exec, ptrace, mount,\n"
            "module loading and namespace changes.\n"
            "Offloads: TSO/GSO super-frames are forwarded as one frame and segmented by\n"
            "the kernel on the way out, or here when they leave inside a tunnel, label\n"
            "stack or PPPoE; GRO is switched off on each interface. Other frames larger\n"
            "than the port's MTU are dropped. Every frame the host drops is counted in\n"
            "the receiving port's drop counters and named in its stats text.\n"
            "SIGINT and SIGTERM end the process at any stage.\n");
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

// A data plane never starts programs, traces processes, mounts or loads
// kernel code: refuse those system calls from now on (EPERM), whatever a
// bug would make of the process. Other architectures' calls pass: the
// numbers below are this architecture's.
static void deny_syscalls() {
#if defined(__x86_64__)
    static const uint32_t arch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
    static const uint32_t arch = AUDIT_ARCH_AARCH64;
#else
    return;
#endif
    static const int denied[] = {SYS_execve, SYS_execveat, SYS_ptrace, SYS_process_vm_writev, SYS_mount,
                                 SYS_umount2, SYS_pivot_root, SYS_kexec_load, SYS_init_module, SYS_finit_module,
                                 SYS_delete_module, SYS_setns, SYS_unshare};
    const int n = (int)(sizeof(denied) / sizeof(denied[0]));
    std::vector<sock_filter> f;
    f.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)));
    f.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, arch, 1, 0));
    f.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    f.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
    for (int i = 0; i < n; i++) {
        // Match: fall through to the refusal; otherwise skip it.
        f.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, (uint32_t)denied[i], 0, 1));
        f.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA)));
    }
    f.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    sock_fprog prog{(unsigned short)f.size(), f.data()};
    if (prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog, 0, 0) != 0)
        fprintf(stderr, "quarx-host: cannot install the system call filter: %s\n", strerror(errno));
}

// Before the greeting: the bounding set shrinks to CAP_NET_ADMIN (this
// needs CAP_SETPCAP, which we still have as root), and capabilities are
// kept across the library's switch to uid/gid 1.
static void harden_begin() {
    for (int c = 0; c <= 63; c++) {
        if (c == CAP_NET_ADMIN) continue;
        if (prctl(PR_CAPBSET_READ, c, 0, 0, 0) == 1 && prctl(PR_CAPBSET_DROP, c, 0, 0, 0) != 0 && c <= CAP_LAST_CAP)
            fprintf(stderr, "quarx-host: cannot drop capability %d from the bounding set: %s\n", c, strerror(errno));
    }
    prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0);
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
        fprintf(stderr, "quarx-host: cannot keep CAP_NET_ADMIN (%s): port state and MTU commands will fail\n",
                strerror(errno));
    prctl(PR_SET_KEEPCAPS, 0, 0, 0, 0);
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) die(std::string("cannot set no_new_privs: ") + strerror(errno));
    deny_syscalls();
}

// SIGINT and SIGTERM end the process wherever it is, also while it waits
// for the controller. The library's threads never end; leave without
// running the global destructors under their feet.
static void on_signal(int sig) {
    static const char intr[] = "quarx-host: interrupted, exiting\n";
    static const char term[] = "quarx-host: terminated, exiting\n";
    if (sig == SIGINT) (void)!write(2, intr, sizeof(intr) - 1);
    else (void)!write(2, term, sizeof(term) - 1);
    _exit(0);
}

static void *run_sock(void *) { doSockLoop(); return nullptr; }
static void *run_stat(void *) { doStatLoop(); return nullptr; }
static void *run_console(void *) { doMainLoop(); return nullptr; }
static void *run_thread(void *arg) {
    hostThread &t = *static_cast<hostThread *>(arg);
    if (t.cpu >= 0) {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(t.cpu, &set);
        if (pthread_setaffinity_np(pthread_self(), sizeof(set), &set) != 0)
            fprintf(stderr, "quarx-host: cannot pin a packet thread of port %d to CPU %d\n", t.port, t.cpu);
    }
    thread_loop(t);
    return nullptr;
}

static void start(void *(*fn)(void *), void *arg) {
    pthread_t t;
    if (pthread_create(&t, nullptr, fn, arg) != 0) die("cannot start a thread");
    pthread_detach(t);
}

// "2,3,7-9" into a list of CPU numbers.
static bool parse_cpus(const std::string &s, std::vector<int> &out) {
    size_t i = 0;
    while (i < s.size()) {
        size_t j = s.find(',', i);
        std::string item = s.substr(i, j == std::string::npos ? std::string::npos : j - i);
        size_t dash = item.find('-');
        long lo, hi;
        if (dash == std::string::npos) {
            if (!parse_int(item.c_str(), 0, CPU_SETSIZE - 1, lo)) return false;
            hi = lo;
        } else if (!parse_int(item.substr(0, dash).c_str(), 0, CPU_SETSIZE - 1, lo) ||
                   !parse_int(item.substr(dash + 1).c_str(), 0, CPU_SETSIZE - 1, hi) || hi < lo) {
            return false;
        }
        for (long c = lo; c <= hi; c++) out.push_back((int)c);
        if (j == std::string::npos) break;
        i = j + 1;
        if (i == s.size()) return false;
    }
    return !out.empty();
}

// Two arguments naming the same interface, TAP device or local UDP
// address would read each other's frames.
static std::string port_identity(const hostPort &p) {
    if (p.kind == PORT_UDP) {
        char host[NI_MAXHOST], serv[NI_MAXSERV];
        getnameinfo(reinterpret_cast<const sockaddr *>(&p.local), p.addrlen, host, sizeof(host), serv, sizeof(serv),
                    NI_NUMERICHOST | NI_NUMERICSERV);
        return std::string("udp ") + host + " " + serv;
    }
    return "if " + p.ifname;
}

int main(int argc, char **argv) {
    signal(SIGINT, on_signal);
    signal(SIGTERM, on_signal);
    signal(SIGPIPE, SIG_IGN);
    std::string controller = "127.0.0.1:9080";
    std::string platform = "linux";
    long cpu = -1, threads = 1;
    std::vector<int> cpus;
    int console = -1;
    static const option opts[] = {
        {"controller", required_argument, nullptr, 'c'}, {"platform", required_argument, nullptr, 'p'},
        {"cpu-port", required_argument, nullptr, 'C'},   {"console", no_argument, nullptr, 1},
        {"no-console", no_argument, nullptr, 2},          {"threads", required_argument, nullptr, 't'},
        {"cpus", required_argument, nullptr, 3},          {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},           {nullptr, 0, nullptr, 0}};
    int c;
    while ((c = getopt_long(argc, argv, "c:p:C:t:hV", opts, nullptr)) != -1) {
        switch (c) {
        case 'c': controller = optarg; break;
        case 'p': platform = optarg; break;
        case 'C':
            if (!parse_int(optarg, 0, 127, cpu)) die(std::string("CPU port '") + optarg + "' is not a number from 0 to 127");
            break;
        case 't':
            if (!parse_int(optarg, 1, 64, threads)) die(std::string("threads '") + optarg + "' is not a number from 1 to 64");
            break;
        case 3:
            if (!parse_cpus(optarg, cpus)) die(std::string("CPU list '") + optarg + "' is not like 2,3 or 2-5");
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
        for (int j = 0; j < i; j++)
            if (port_identity(hostPorts[j]) == port_identity(hostPorts[i]))
                die("port " + std::to_string(i) + ": '" + hostPorts[i].spec + "' is the same port as port " +
                    std::to_string(j) + " ('" + hostPorts[j].spec + "'); give each port once");
    }
    if (cpus.empty()) {
        cpu_set_t set;
        if (sched_getaffinity(0, sizeof(set), &set) == 0)
            for (int k = 0; k < CPU_SETSIZE; k++)
                if (CPU_ISSET(k, &set)) cpus.push_back(k);
    }
    // Threads: Linux interfaces get N, UDP wires and TAP devices one.
    int total = 0;
    for (int i = 0; i < n; i++) {
        hostPorts[i].threads = hostPorts[i].kind == PORT_PACKET ? (int)threads : 1;
        hostPorts[i].firstThread = total;
        total += hostPorts[i].threads;
    }
    hostThreads = new hostThread[total];
    hostThreadCount = total;
    for (int i = 0; i < n; i++) {
        for (int k = 0; k < hostPorts[i].threads; k++) {
            hostThread &t = hostThreads[hostPorts[i].firstThread + k];
            t.port = i;
            t.cnt = new hostCounters[128]();
            t.cpu = cpus.empty() ? -1 : cpus[(size_t)(i * threads + k) % cpus.size()];
        }
    }
    hostPortCount = n;
    for (int i = 0; i < n; i++) {
        std::string err;
        if (!port_open(i, err)) die("port " + std::to_string(i) + ": " + err);
    }
    {
        std::string err;
        if (!threads_open_tx(err)) die(err);
    }
    for (int t = 0; t < total; t++) tx_init(hostThreads[t]);

    dataPorts = n;
    cpuPort = (int)cpu;
    for (int i = 0; i < n; i++) initIface(i, hostPorts[i].ifname.data());
    initTables();
    commandSock = connect_controller(controller);
    harden_begin();
    doNegotiate(platform.data());
    harden_end();
    commandScar = nullptr;
    start(run_sock, nullptr);
    start(run_stat, nullptr);
    if (console == 1 || (console == -1 && isatty(0))) start(run_console, nullptr);
    for (int t = 0; t < total; t++) start(run_thread, &hostThreads[t]);
    for (;;) pause();
}
