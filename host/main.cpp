// quarx-host: runs the quarx data plane on Linux interfaces, UDP wires and
// TAP devices, under a controller reached over TCP.
#include <getopt.h>
#include <netdb.h>
#include <pthread.h>
#include <sched.h>
#include <cstdio>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "hostcapture.h"
#include "hostcommon.h"
#include "hostconf.h"
#include "links.h"
#include "ports.h"
#include "quarx.h"
#include "tx.h"

#ifndef QUARX_VERSION
// Used when the build defines no version; --version prints it.
#define QUARX_VERSION "0"
#endif

// Printed in two pieces because host_common_usage puts the shared options between them. out is
// stdout for --help, and stderr when no port was given.
static void usage(FILE *out) {
    fputs(
        "Usage: quarx-host [OPTION]... PORT...\n"
        "Run the quarx data plane on the given ports (port 0, 1, ... in order).\n"
        "\n"
        "PORT is one of:\n"
        "  NAME | if:NAME                 a Linux interface, through an AF_PACKET socket\n"
        "  udp:LOCAL:PORT,REMOTE:PORT     a UDP wire, one frame per datagram\n"
        "                                 (IPv6 addresses in brackets: [::1]:9000)\n"
        "  unixgram:/LOCAL/PATH,/REMOTE/PATH\n"
        "                                 a Unix datagram wire: LOCAL is bound (mode 0600,\n"
        "                                 a stale socket replaced), REMOTE connected once the\n"
        "                                 controller is there, if its socket belongs to\n"
        "                                 --peer-uid in a directory nobody else may write,\n"
        "                                 e.g. unixgram:/run/quarx/cpu-host.sock,/run/quarx/cpu-cp.sock\n"
        "  tap:NAME                       a TAP device, created if absent\n"
        "\n"
        "Options:\n",
        out);
    host_common_usage(out);
    fputs(
        "  -t, --threads N             packet threads for the Linux interfaces (default 1, at\n"
        "                              most 64): thread k reads queue k of every interface; flows\n"
        "                              are spread over them by a hash of their addresses, both\n"
        "                              directions of a flow on the same thread; each UDP wire\n"
        "                              and TAP device has a thread of its own after them\n"
        "      --cpus LIST             CPUs for the packet threads, e.g. 2,3,4 or 2-4: thread t\n"
        "                              runs on the t-th CPU of the list, wrapping\n"
        "                              (default: the CPUs this process may run on, in order);\n"
        "                              keep them apart from the CPUs that do the interfaces'\n"
        "                              receive processing (IRQ affinity, RPS): sharing a CPU with\n"
        "                              it, a thread is starved by the kernel under overload\n"
        "      --tx ring|sendmmsg|xdp  how packet threads send on Linux interfaces (default ring):\n"
        "                              through a TPACKET_V2 ring per thread and interface, one\n"
        "                              send() per batch (super-frames still by sendmmsg); or by\n"
        "                              sendmmsg for every frame; where the kernel refuses a\n"
        "                              transmit ring, by sendmmsg; or through an AF_XDP socket\n"
        "                              per thread and interface (copy mode, no XDP program),\n"
        "                              thread k on the interface's queue k, one sendto() per\n"
        "                              batch (super-frames still by sendmmsg); a thread whose\n"
        "                              socket the kernel refuses (too few queues: ethtool -L)\n"
        "                              uses the ring, with a message\n"
        "      --config PATH           configuration file (default /etc/quarx/quarx.conf, read\n"
        "                              if present): ports, CPU wire, controller, threads, CPUs,\n"
        "                              transmit mode, platform and log level; options and PORT\n"
        "                              arguments override it\n"
        "\n"
        "Needs root (raw sockets). After the greeting the process runs as uid/gid 1\n"
        "with CAP_NET_ADMIN only (to apply port state and MTU), an equally reduced\n"
        "bounding set, no_new_privs, and a filter refusing exec, ptrace, mount,\n"
        "module loading and namespace changes.\n"
        "Offloads: TSO/GSO super-frames are forwarded as one frame and segmented by\n"
        "the kernel on the way out, or here when they leave inside a tunnel, label\n"
        "stack or PPPoE; GRO is switched off on each interface. Frames larger than\n"
        "the port's MTU (super-frames: their segments) are dropped. A port's state\n"
        "change reaches the controller at once. Every frame the host drops is\n"
        "counted in the receiving port's drop counters and named in its stats text.\n"
        "With the default transmit, tcpdump on an interface sees only the frames that arrive;\n"
        "the console word c captures both directions into a pcapng file (c? for the form).\n"
        "SIGINT and SIGTERM end the process at any stage.\n",
        out);
}

// Entry point of each packet thread; arg is its element of hostThreads. The thread pins itself
// before entering its loop, so its frames are handled on the chosen CPU from the first one. A
// refused pinning costs only a warning, and the thread then runs wherever the scheduler puts it.
static void *run_thread(void *arg) {
    // Must point into the hostThreads array: the warning below gets the thread's number by
    // subtracting the array's start.
    hostThread &t = *static_cast<hostThread *>(arg);
    if (t.cpu >= 0) {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(t.cpu, &set);
        if (pthread_setaffinity_np(pthread_self(), sizeof(set), &set) != 0)
            log_say(QXLOG_WARNING, "cannot pin packet thread %d to CPU %d", (int)(&t - hostThreads), t.cpu);
    }
    thread_loop(t);
    return nullptr;
}

// "2,3,7-9" into a list of CPU numbers.
static bool parse_cpus(const std::string &s, std::vector<int> &out) {
    // "2,3,7-9" gives 2, 3, 7, 8, 9. Order and duplicates are kept because threads pick entries by
    // position: "2,2" puts threads 0 and 1 both on CPU 2. On failure out may already hold the
    // items before the bad one.
    size_t i = 0;
    while (i < s.size()) {
        size_t j = s.find(',', i);
        std::string item = s.substr(i, j == std::string::npos ? std::string::npos : j - i);
        size_t dash = item.find('-');
        long lo, hi;
        if (dash == std::string::npos) {
            // The upper bound keeps every number within a cpu_set_t, which run_thread relies on
            // for CPU_SET.
            if (!host_parse_int(item.c_str(), 0, CPU_SETSIZE - 1, lo)) return false;
            hi = lo;
        } else if (!host_parse_int(item.substr(0, dash).c_str(), 0, CPU_SETSIZE - 1, lo) ||
                   !host_parse_int(item.substr(dash + 1).c_str(), 0, CPU_SETSIZE - 1, hi) || hi < lo) {
            return false;
        }
        for (long c = lo; c <= hi; c++) out.push_back((int)c);
        if (j == std::string::npos) break;
        i = j + 1;
        // A trailing comma, as in "2,3,", leaves i at the end; without this test the loop would
        // simply stop and accept it.
        if (i == s.size()) return false;
    }
    return !out.empty();
}

// Two arguments naming the same interface, TAP device or local UDP
// address would read each other's frames.
static std::string port_identity(const hostPort &p) {
    // Both kinds of wire are PORT_UDP, so the address family has to be tested first: a Unix socket
    // is identified by its path, not by host and service.
    if (p.kind == PORT_UDP && p.wire.local.ss_family == AF_UNIX)
        return std::string("unix ") + reinterpret_cast<const sockaddr_un *>(&p.wire.local)->sun_path;
    if (p.kind == PORT_UDP) {
        char host[NI_MAXHOST], serv[NI_MAXSERV];
        // Numeric output needs no name lookup and gives one spelling per address, so ::1 and
        // 0:0:0:0:0:0:0:1 compare equal.
        getnameinfo(reinterpret_cast<const sockaddr *>(&p.wire.local), p.wire.addrlen, host, sizeof(host), serv,
                    sizeof(serv), NI_NUMERICHOST | NI_NUMERICSERV);
        return std::string("udp ") + host + " " + serv;
    }
    // Interfaces and TAP devices share a prefix on purpose: if:x and tap:x name the same kernel
    // device and must collide.
    return "if " + p.ifname;
}

// Every Unix datagram wire connected and its far end checked, before the
// greeting lets a frame through.
static bool connect_wires(long peerUid, std::string &err) {
    // Handed to host_bring_up as beforeGreeting. It relies on hostPortCount and the port table
    // being complete, and stops at the first wire that fails.
    for (int i = 0; i < hostPortCount; i++)
        if (hostPorts[i].kind == PORT_UDP && !host_wire_connect(hostPorts[i].wire, peerUid, err)) {
            err = "port " + std::to_string(i) + ": " + err;
            return false;
        }
    return true;
}

// Values from 0x301 up lie beyond any character code, so a long option cannot be mistaken for a
// short one in the switches.
enum { OPT_CPUS = 0x301, OPT_TX, OPT_CONFIG };
static const option ownOptions[] = {
    {"threads", required_argument, nullptr, 't'},
    {"cpus", required_argument, nullptr, OPT_CPUS},
    {"tx", required_argument, nullptr, OPT_TX},
    {"config", required_argument, nullptr, OPT_CONFIG},
    {nullptr, 0, nullptr, 0},
};

// One of the options above, from the command line or the file.
static bool own_option(int c, const char *arg, long &threads, std::vector<int> &cpus, std::string &err) {
    // The message is also the result: an empty err means success, so one left from an earlier call
    // must be cleared first.
    err.clear();
    switch (c) {
        case 't':
            if (!host_parse_int(arg, 1, 64, threads))
                err = std::string("threads '") + arg + "' is not a number from 1 to 64";
            break;
        case OPT_CPUS:
            // A later list replaces an earlier one instead of adding to it: cpus 2,3 in the file
            // and --cpus 5 on the command line leave just 5.
            cpus.clear();
            if (!parse_cpus(arg, cpus)) err = std::string("CPU list '") + arg + "' is not like 2,3 or 2-5";
            break;
        case OPT_TX:
            if (strcmp(arg, "ring") == 0) hostTxMode = TX_RING;
            else if (strcmp(arg, "sendmmsg") == 0) hostTxMode = TX_SENDMMSG;
            else if (strcmp(arg, "xdp") == 0) hostTxMode = TX_XDP;
            else err = std::string("tx '") + arg + "' is not ring, sendmmsg or xdp";
            break;
    }
    return err.empty();
}

// The stages depend on each other: file before options so that options win, all ports parsed
// before threads are laid out, the layout done before sockets are opened, and threads started only
// once bring-up has succeeded. Until then an error ends the process through host_die.
int main(int argc, char **argv) {
    hostProgram = "quarx-host";
    host_signals_block();
    hostOptions o;
    long threads = 1;
    std::vector<int> cpus;
    std::vector<option> opts = host_options_with(ownOptions);
    std::string err;
    hostFileConf fc;
    if (!host_read_config(argc, argv, o, fc, err)) host_die(err);
    // File values pass through the same checks as options, but with their file position in the
    // message. An empty value means the file had no such statement, and the default stays.
    for (auto [code, val, at] : {std::tuple{(int)'t', &fc.threads, &fc.threadsAt},
                                 {OPT_CPUS, &fc.cpus, &fc.cpusAt},
                                 {OPT_TX, &fc.tx, &fc.txAt}})
        if (!val->empty() && !own_option(code, val->c_str(), threads, cpus, err)) host_die(*at + ": " + err);
    // Keeps getopt_long from printing its own messages; bad options are reported by
    // host_bad_option.
    opterr = 0;
    int c;
    // The leading colon makes a missing argument come back as ':' instead of '?', so the two
    // mistakes can be told apart.
    while ((c = getopt_long(argc, argv, ":" HOST_COMMON_SHORT "t:", opts.data(), nullptr)) != -1) {
        // The shared options get the first look. Only HOST_OPT_NOT_MINE reaches the second switch;
        // the continue goes on with the getopt loop.
        switch (host_common_option(c, optarg, o, err)) {
            case HOST_OPT_DONE: continue;
            case HOST_OPT_HELP: usage(stdout); return 0;
            case HOST_OPT_VERSION: printf("quarx-host %s\n", QUARX_VERSION); return 0;
            case HOST_OPT_ERROR: host_die(err);
            case HOST_OPT_NOT_MINE: break;
        }
        switch (c) {
            case 't':
            case OPT_CPUS:
            case OPT_TX:
                if (!own_option(c, optarg, threads, cpus, err)) host_die(err);
                break;
            case OPT_CONFIG: break;  // read before the options
            default: host_bad_option(c, argv, "--help");
        }
    }
    if (!host_common_check(o, err)) host_die(err);
    // PORT arguments replace the file's ports and CPU wire as a whole.
    std::vector<std::string> portArgs(argv + optind, argv + argc);
    // Only here does a fault in the file's port list matter; with ports on the command line it
    // goes unreported.
    if (portArgs.empty()) {
        if (!fc.portsErr.empty()) host_die(fc.portsErr);
        portArgs = fc.ports;
    }
    int n = (int)portArgs.size();
    if (n < 1) {
        usage(stderr);
        host_die("no ports given");
    }
    // Must come before the loop that fills hostPorts. The CPU wire counts too: 128 port lines plus
    // a cpu-wire make 129 and are refused.
    if (n > QX_MAX_PORTS) host_die("at most 128 ports, " + std::to_string(n) + " given");
    // Without --cpu-port the last port is taken: port 3 of four.
    long cpu = o.cpuPort >= 0 ? o.cpuPort : n - 1;
    if (!host_check_cpu_port(cpu, n, err)) host_die(err);
    for (int i = 0; i < n; i++) {
        if (!port_parse(portArgs[i], hostPorts[i], err)) host_die("port " + std::to_string(i) + ": " + err);
        // Compares with the ports already parsed, so each pair is looked at once and the message
        // can name the earlier port.
        for (int j = 0; j < i; j++)
            if (port_identity(hostPorts[j]) == port_identity(hostPorts[i]))
                host_die("port " + std::to_string(i) + ": '" + hostPorts[i].spec + "' is the same port as port " +
                         std::to_string(j) + " ('" + hostPorts[j].spec + "'); give each port once");
    }
    // The controller's end of the CPU port is a wire; a Linux interface
    // or TAP there is nearly always a forgotten wire, so it must be asked for.
    if (o.cpuPort < 0 && hostPorts[n - 1].kind != PORT_UDP)
        host_die("no CPU port: the last port ('" + hostPorts[n - 1].spec +
                 "') is not a UDP wire nor a Unix datagram wire; give the controller's CPU wire "
                 "(udp:LOCAL:PORT,REMOTE:PORT or "
                 "unixgram:/LOCAL/PATH,/REMOTE/PATH) as the last "
                 "port, or name the CPU port with --cpu-port");
    // If the affinity cannot be read either, the list stays empty, every thread gets cpu = -1 and
    // none is pinned.
    if (cpus.empty()) {
        cpu_set_t set;
        if (sched_getaffinity(0, sizeof(set), &set) == 0)
            for (int k = 0; k < CPU_SETSIZE; k++)
                if (CPU_ISSET(k, &set)) cpus.push_back(k);
    }
    // Threads: N for the Linux interfaces together, thread k serving queue
    // k of each, then one per UDP wire and TAP device; thread t on entry t
    // of the CPU list, wrapping. One flow's two directions meet on one
    // thread, so a single flow never pays for a second thread on its CPU.
    int packetPorts = 0;
    for (int i = 0; i < n; i++) packetPorts += hostPorts[i].kind == PORT_PACKET;
    // With --threads 2 and ports eth0, eth1 and one UDP wire, shared is 2 and total ends at 3, the
    // wire getting thread 2. Without a packet port the --threads value has no effect.
    int shared = packetPorts > 0 ? (int)threads : 0, total = shared;
    for (int i = 0, q = 0; i < n; i++) {
        if (hostPorts[i].kind == PORT_PACKET) {
            hostPorts[i].threads = shared;
            hostPorts[i].firstThread = 0;
            // The port's rank among the packet ports, used below as its slot in each shared
            // thread's rxq array; not a queue number of the interface.
            hostPorts[i].queue = q++;
        } else {
            hostPorts[i].threads = 1;
            hostPorts[i].firstThread = total++;
        }
    }
    // One contiguous array that is neither resized nor freed here, so the pointers given to the
    // threads stay valid.
    hostThreads = new hostThread[total];
    hostThreadCount = total;
    host_capture_init(total);
    for (int t = 0; t < total; t++) {
        hostThread &th = hostThreads[t];
        // A shared thread has a slot for every packet port; the thread of a wire or TAP device has
        // one slot.
        th.nrxq = t < shared ? packetPorts : 1;
        th.rxq = new rxQueue[th.nrxq];
        th.cnt = new hostCounters[128]();
        // CPUs 2,3,4 and five threads give 2, 3, 4, 2, 3.
        th.cpu = cpus.empty() ? -1 : cpus[(size_t)t % cpus.size()];
    }
    for (int i = 0; i < n; i++) {
        hostPort &p = hostPorts[i];
        int q = p.kind == PORT_PACKET ? p.queue : 0;
        // The second packet port has queue 1, so with two shared threads it fills slot 1 of
        // threads 0 and 1. A wire or TAP port fills slot 0 of its single thread.
        for (int k = 0; k < p.threads; k++) hostThreads[p.firstThread + k].rxq[q].port = i;
    }
    // Set once the table is complete, because loops such as the one in connect_wires run up to it.
    hostPortCount = n;
    for (int i = 0; i < n; i++) {
        // Raw sockets need root, which the process gives up after the greeting, so ports and
        // transmit sockets are opened ahead of host_bring_up. Each port already has its threads
        // and slots assigned by now.
        if (!port_open(i, err)) host_die("port " + std::to_string(i) + ": " + err);
    }
    if (!threads_open_tx(err)) host_die(err);
    for (int t = 0; t < total; t++) tx_init(hostThreads[t]);

    // The bring-up data holds a pointer to this vector, so it must live at least as long as the
    // bring-up runs.
    std::vector<std::string> names;
    for (int i = 0; i < n; i++) names.push_back(hostPorts[i].ifname);

    host_signals_catch();
    hostBringUp b;
    b.ports = n;
    b.cpuPort = (int)cpu;
    b.names = &names;
    b.beforeGreeting = connect_wires;
    // Any result but 0 skips the packet threads and the link watcher and goes straight to the stop
    // message.
    if (host_bring_up(o, b) == 0) {
        for (int t = 0; t < total; t++) host_start_thread(run_thread, &hostThreads[t]);
        // Comes after bring-up, since link changes are passed to the library from another thread
        // as soon as this runs.
        links_watch();
        // The main thread does no packet work; it stays here until host_wait_stop reports a stop.
        while (!host_wait_stop(1000)) {}
    }
    host_say_stopped();
    // The packet threads are not joined and their arrays not freed; the process ends with them
    // still in place.
    host_exit();
}
