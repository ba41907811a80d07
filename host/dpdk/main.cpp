// quarx-dpdk [EAL OPTIONS] -- [OPTIONS]: the quarx data plane on DPDK
// ports, under a controller reached over TCP.
#include <getopt.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <rte_eal.h>
#include <rte_errno.h>
#include <rte_ethdev.h>
#include <rte_lcore.h>

#include "dpdk.h"
#include "hostcapture.h"
#include "quarx.h"

#ifndef QUARX_VERSION
#define QUARX_VERSION "0"
#endif

static void usage(FILE *out) {
    fprintf(out,
            "Usage: quarx-dpdk [EAL OPTIONS] -- [OPTION]...\n"
            "Run the quarx data plane on the DPDK ports the EAL probes (-a, --vdev), numbered\n"
            "0, 1, ... in port-id order; EAL options go to rte_eal_init untouched.\n"
            "\n"
            "Options (after --):\n");
    host_common_usage(out);
    fputs(
        "      --cpu-wire LOCAL:PORT,REMOTE:PORT\n"
        "                              add a UDP wire as the last port, the CPU port by\n"
        "                              default (the controller's --cpu-wire end)\n"
        "      --queues N              RX queues per port, flows spread by RSS (default 1)\n"
        "      --rx-map (PORT,QUEUE,LCORE)[,(PORT,QUEUE,LCORE)]...\n"
        "                              which worker lcore polls which RX queue (default:\n"
        "                              the queues of all ports spread evenly over the\n"
        "                              worker lcores)\n"
        "\n"
        "The EAL needs hugepages, or --no-huge (with -m MB for more memory); give every\n"
        "instance its own --file-prefix. Example:\n"
        "  quarx-dpdk -l 0,1 --no-huge --vdev=net_af_packet0,iface=eth0 \\\n"
        "      --vdev=net_af_packet1,iface=eth1 -- --cpu-wire 127.0.0.1:9001,127.0.0.1:9002\n",
        out);
}

// What parse_options hands to main. The rx-map stays raw text because ports and worker lcores are
// known only once the EAL is up; build_rx_map reads it then. The cpuWire text is already parsed
// into the global wire, and afterwards only whether it is empty matters.
struct dpdkOptions {
    hostOptions common;
    long queues = 1;
    std::string rxMap;
    std::string cpuWire;
};

// Values from 0x201 up lie above any character, so they cannot collide with the short option
// letters getopt_long returns.
enum { OPT_QUEUES = 0x201, OPT_RX_MAP, OPT_CPU_WIRE };
static const option ownOptions[] = {
    {"queues", required_argument, nullptr, OPT_QUEUES},
    {"rx-map", required_argument, nullptr, OPT_RX_MAP},
    {"cpu-wire", required_argument, nullptr, OPT_CPU_WIRE},
    {nullptr, 0, nullptr, 0},
};

// Our options only (what follows --); exits for help, version and errors.
static dpdkOptions parse_options(int argc, char **argv) {
    dpdkOptions o;
    std::vector<option> opts = host_options_with(ownOptions);
    std::string err;
    // Zero, not one, makes glibc's getopt start afresh, which the leading "+" in the option string
    // below relies on.
    optind = 0;
    opterr = 0;
    int c;
    // "+" stops at the first argument that is not an option, so it is reported below instead of
    // being skipped; ":" makes a missing argument come back as ':' rather than '?'.
    while ((c = getopt_long(argc, argv, "+:" HOST_COMMON_SHORT, opts.data(), nullptr)) != -1) {
        // The shared options get first refusal. The continue fetches the next option, while the
        // break for HOST_OPT_NOT_MINE leaves only this switch and lets the one below try.
        switch (host_common_option(c, optarg, o.common, err)) {
            case HOST_OPT_DONE: continue;
            case HOST_OPT_HELP: usage(stdout); exit(0);
            case HOST_OPT_VERSION: printf("quarx-dpdk %s\n", QUARX_VERSION); exit(0);
            case HOST_OPT_ERROR: host_die(err);
            case HOST_OPT_NOT_MINE: break;
        }
        switch (c) {
            case OPT_QUEUES:
                if (!host_parse_int(optarg, 1, kMaxTxq, o.queues))
                    host_die(std::string("queues '") + optarg + "' is not a number from 1 to " +
                             std::to_string(kMaxTxq));
                break;
            case OPT_RX_MAP: o.rxMap = optarg; break;
            case OPT_CPU_WIRE: o.cpuWire = optarg; break;
            default: host_bad_option(c, argv, "-- --help");
        }
    }
    if (optind < argc)
        host_die(std::string("unexpected argument '") + argv[optind] +
                 "': ports come from the EAL (-a, --vdev) before --");
    if (!host_common_check(o.common, err)) host_die(err);
    if (!o.cpuWire.empty() && !host_udp_parse(o.cpuWire, wire, err)) host_die(err);
    return o;
}

// Failures after the EAL is up: release what it holds, then leave.
[[noreturn]] static void fail(const std::string &msg) {
    rte_eal_cleanup();
    host_die(msg);
}

// "(port,queue,lcore),..." into assignments; syntax only.
static bool parse_rx_map(const std::string &text, std::vector<dpdkRxAssign> &out, std::string &err) {
    const char *s = text.c_str();
    while (*s) {
        int port, queue, used = 0;
        unsigned lcore;
        // The count of 3 does not prove the closing parenthesis was there: "(0,1,2" also converts
        // three numbers, but %n is then never reached and used stays 0.
        if (sscanf(s, " (%d ,%d ,%u )%n", &port, &queue, &lcore, &used) != 3 || used == 0) {
            err = "rx-map '" + text + "' is not (PORT,QUEUE,LCORE)[,(PORT,QUEUE,LCORE)]...";
            return false;
        }
        out.push_back({port, queue, lcore});
        s += used;
        if (*s == ',') s++;
        else if (*s != 0) {
            err = "rx-map '" + text + "' is not (PORT,QUEUE,LCORE)[,(PORT,QUEUE,LCORE)]...";
            return false;
        }
    }
    return true;
}

// Every RX queue of every port polled by exactly one worker lcore.
static void build_rx_map(const dpdkOptions &o) {
    std::vector<dpdkRxAssign> map;
    std::string err;
    if (!o.rxMap.empty()) {
        if (!parse_rx_map(o.rxMap, map, err)) fail(err);
    } else {
        // k runs on across ports, so the round robin does not restart at each one. With 2 ports, 2
        // queues and 3 workers, port 0 goes to workers 0 and 1, and port 1 to workers 2 and 0.
        int k = 0;
        for (int p = 0; p < dpdkPortCount; p++)
            for (int q = 0; q < o.queues; q++, k++) map.push_back({p, q, workers[k % workers.size()].lcore});
    }
    // One flag per pair at port * queues + queue; with 2 queues, port 1 queue 0 is entry 2. The
    // range checks in the loop must come before this index is used.
    std::vector<char> seen((size_t)dpdkPortCount * o.queues, 0);
    for (const dpdkRxAssign &a : map) {
        std::string pq = "port " + std::to_string(a.port) + " queue " + std::to_string(a.queue);
        if (a.port < 0 || a.port >= dpdkPortCount)
            fail("rx-map names port " + std::to_string(a.port) + ": DPDK ports are 0 to " +
                 std::to_string(dpdkPortCount - 1));
        if (a.queue < 0 || a.queue >= o.queues)
            fail("rx-map names " + pq + ": queues are 0 to " + std::to_string(o.queues - 1));
        dpdkWorker *w = nullptr;
        for (dpdkWorker &x : workers)
            if (x.lcore == a.lcore) w = &x;
        if (w == nullptr)
            fail("rx-map names lcore " + std::to_string(a.lcore) + ", which is not a worker lcore of the EAL");
        char &s = seen[(size_t)a.port * o.queues + a.queue];
        if (s) fail("rx-map names " + pq + " twice");
        s = 1;
        w->rx.push_back(a);
    }
    // With the duplicate check above, this makes the map exact: a queue left out would fill with
    // frames that no lcore reads.
    for (int p = 0; p < dpdkPortCount; p++)
        for (int q = 0; q < o.queues; q++)
            if (!seen[(size_t)p * o.queues + q])
                fail("rx-map leaves port " + std::to_string(p) + " queue " + std::to_string(q) + " unpolled");
}

// The order matters: workers poll the ports without ports_enter, so they must have returned before
// ports_close stops the devices and counts the mbufs still in use. The EAL, which owns that
// memory, goes last. Pass launched as false while no worker has been started.
[[noreturn]] static void shut_down(bool launched) {
    host_say_stopped();
    workersStop.store(true, std::memory_order_relaxed);
    if (launched) rte_eal_mp_wait_lcore();
    ports_close();
    rte_eal_cleanup();
    host_exit();
}

int main(int argc, char **argv) {
    hostProgram = "quarx-dpdk";
    host_signals_block();
    // Without a "--" dd stays argc: the EAL gets everything and our options keep their defaults.
    // For "quarx-dpdk -l 0,1 -- --queues 2", dd is 3, the EAL sees three arguments and own holds
    // the program name, "--queues" and "2".
    int dd = argc;
    for (int i = 1; i < argc; i++)
        if (strcmp(argv[i], "--") == 0) {
            dd = i;
            break;
        }
    std::vector<char *> own{argv[0]};
    for (int i = dd + 1; i < argc; i++) own.push_back(argv[i]);
    // Ends the list with a null as argv does; the size passed below leaves it out.
    own.push_back(nullptr);
    // Runs before the EAL starts, so help and bad options exit with nothing to release.
    dpdkOptions o = parse_options((int)own.size() - 1, own.data());

    rte_set_application_usage_hook([](const char *) { usage(stdout); });
    // The EAL parses with getopt too: from the start, with its messages.
    optind = 0;
    opterr = 1;
    if (rte_eal_init(dd, argv) < 0)
        host_die(std::string("EAL initialisation failed: ") + rte_strerror(rte_errno) +
                 " (check the EAL options before --)");

    if (!ports_probe()) fail("no ports: the EAL probed no device (give it one with -a PCI_ADDRESS or --vdev)");
    wireUsed = !o.cpuWire.empty();
    hostPortTotal = dpdkPortCount + (wireUsed ? 1 : 0);
    if (hostPortTotal > QX_MAX_PORTS) fail("at most 128 ports, " + std::to_string(hostPortTotal) + " given");
    // The default is the last port: the wire if there is one, otherwise the last DPDK port.
    long cpu = o.common.cpuPort >= 0 ? o.common.cpuPort : hostPortTotal - 1;
    std::string err;
    if (!host_check_cpu_port(cpu, hostPortTotal, err)) fail(err);

    unsigned l;
    RTE_LCORE_FOREACH_WORKER(l) {
        dpdkWorker w;
        w.lcore = l;
        // The slot equals the worker's index, leaving the last one, workers.size(), to all other
        // threads.
        w.slot = (int)workers.size();
        workers.push_back(w);
    }
    if (workers.empty()) fail("no worker lcore: give the EAL the main lcore and at least one more (-l 0,1)");
    slotCount = (int)workers.size() + 1;
    host_capture_init((int)workers.size());
    size_t nc = (size_t)slotCount * hostPortTotal;
    // aligned_alloc wants a size that is a multiple of the alignment; alignas(64) on dpdkCounters
    // ensures it.
    hostCounters = static_cast<dpdkCounters *>(aligned_alloc(64, nc * sizeof(dpdkCounters)));
    if (hostCounters == nullptr) fail("error allocating memory");
    memset(hostCounters, 0, nc * sizeof(dpdkCounters));
    // Needs the filled workers list, and rejects a bad map before any device is configured.
    build_rx_map(o);

    err = ports_start((int)o.queues);
    if (!err.empty()) fail(err);
    if (wireUsed && !host_udp_open(wire, err)) fail(err);

    std::vector<std::string> names;
    for (int i = 0; i < dpdkPortCount; i++) names.push_back(dpdkPorts[i].name);
    if (wireUsed) names.push_back(wire.spec);

    host_signals_catch();
    hostBringUp b;
    b.ports = hostPortTotal;
    b.cpuPort = (int)cpu;
    b.names = &names;
    // The ports are already started here, so a failure takes the full shutdown path rather than
    // fail.
    if (host_bring_up(o.common, b) != 0) shut_down(false);
    if (wireUsed) host_start_thread(wire_main, nullptr);
    // A worker without queues is never launched. The others keep a pointer into workers, so the
    // vector must not grow or move from here on.
    for (dpdkWorker &w : workers)
        if (!w.rx.empty() && rte_eal_remote_launch(worker_main, &w, w.lcore) != 0)
            fail("cannot launch the worker on lcore " + std::to_string(w.lcore));
    while (!host_wait_stop(1000)) ports_fold_missed();
    shut_down(true);
}
