// The command line, and the configuration file it may name: an option
// overrides what the file says.
#include <getopt.h>

#include <cstdio>
#include <cstdlib>

#include "addr.h"
#include "conffile.h"
#include "cp.h"
#include "log.h"
#include "unixgram.h"

#ifndef QUARX_VERSION
// The build may define the version itself; it must be a string literal, as it is printed with %s.
#define QUARX_VERSION "0"
#endif

namespace cp {

namespace {

// The stream is a parameter because requested help goes to stdout, while the help shown after a
// bad option goes to stderr.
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

}  // namespace

// Returns -1 when the program should go on, or an exit status when it should stop: 0 after help or
// version, 2 after an option getopt rejects. Bad values end in die, and the code after each such
// call counts on it not returning. Options are read first, then the file, then the collected port,
// VLAN and table specs are added to what the file gave, and the merged result is checked last.
int options_parse(int argc, char **argv, std::string &listenAt, std::string &wire, std::string &netns) {
    std::string cfgFile;
    std::vector<std::string> portSpecs, tableSpecs, vlanSpecs;
    // These flags record that an option was given, since the listen address and log level may
    // already hold a default and their values cannot tell.
    bool listenGiven = false, logGiven = false;
    // Options without a short form use the values 1 to 5, which cannot collide with the letters of
    // the short ones.
    static const option opts[] = {{"listen", required_argument, nullptr, 'l'},
                                  {"cpu-wire", required_argument, nullptr, 'w'},
                                  {"netns", required_argument, nullptr, 'n'},
                                  {"config", required_argument, nullptr, 'c'},
                                  {"port", required_argument, nullptr, 'p'},
                                  {"table", required_argument, nullptr, 't'},
                                  {"vlan", required_argument, nullptr, 'v'},
                                  {"no-sysctl", no_argument, nullptr, 1},
                                  {"netlink-buffer", required_argument, nullptr, 2},
                                  {"log-level", required_argument, nullptr, 3},
                                  {"remove-taps", no_argument, nullptr, 4},
                                  {"peer-uid", required_argument, nullptr, 5},
                                  {"help", no_argument, nullptr, 'h'},
                                  {"version", no_argument, nullptr, 'V'},
                                  {nullptr, 0, nullptr, 0}};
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
            // Specs are only collected here and parsed after the file, so the order of --config
            // and --port on the command line does not matter.
            case 'p': portSpecs.push_back(optarg); break;
            case 't': tableSpecs.push_back(optarg); break;
            case 'v': vlanSpecs.push_back(optarg); break;
            case 1: sysctls = false; break;
            case 2: {
                char *end = nullptr;
                long v = strtol(optarg, &end, 10);
                // The end pointer rejects trailing text such as 64k, and the first test rejects an
                // empty argument. A number too large for long comes back as LONG_MAX, which is
                // above the upper limit and so is refused too.
                if (*optarg == 0 || *end != 0 || v < 4096 || v > (1L << 30))
                    die(std::string("--netlink-buffer '") + optarg +
                        "' is not a number of bytes from 4096 to 1073741824");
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
                // The upper limit is one below the largest 32-bit value, because that one equals
                // (uid_t)-1, which system calls take as no user id.
                if (!host_parse_int(optarg, 0, 4294967294L, v))
                    die(std::string("--peer-uid '") + optarg + "' is not a user id");
                peerUid = (uid_t)v;
                break;
            }
            // Help and version return at once, before the configuration file is read, so they work
            // even when that file is broken. A bad value earlier on the command line still ends
            // the run first.
            case 'h': usage(stdout); return 0;
            case 'V': printf("quarx-cp %s\n", QUARX_VERSION); return 0;
            default: usage(stderr); return 2;
        }
    }
    // getopt_long moves arguments that are not options to the end, so a stray word anywhere on the
    // line is found here.
    if (optind < argc) die(std::string("unexpected argument '") + argv[optind] + "'");
    std::string err;
    fileConf file;
    // The second argument is true only for a file named with --config; the default path may be
    // absent. The file fills cfg directly, while settings that an option can override come back in
    // file and are merged below.
    if (!parse_file(cfgFile.empty() ? kDefaultConfig : cfgFile, !cfgFile.empty(), cfg, file, err)) die(err);
    sockaddr_storage sa;
    socklen_t sl;
    if (!listenGiven && !file.controller.empty()) {
        // The parsed address in sa and sl is not used further: the call only checks the text, so
        // that an error can name the place in the file.
        if (!host_parse_addr(file.controller, "controller", sa, sl, err)) die(file.controllerAt + ": " + err);
        listenAt = file.controller;
    }
    if (wire.empty() && !file.cpuWire.empty()) {
        // This test comes before the split, since a Unix datagram wire has paths that the address
        // parser below is not meant for.
        if (file.cpuWire.find(HOST_UNIXGRAM_PREFIX) != std::string::npos)
            die(file.cpuWireAt + ": a Unix datagram CPU wire is given with --cpu-wire");
        // The comma separates the local from the remote end: in A:1,B:2 it is at index 3, so the
        // parts are A:1 and B:2. Both are checked, but the wire is handed on as one string.
        size_t k = file.cpuWire.find(',');
        if (!host_parse_addr(file.cpuWire.substr(0, k), "CPU wire", sa, sl, err) ||
            !host_parse_addr(file.cpuWire.substr(k + 1), "CPU wire", sa, sl, err))
            die(file.cpuWireAt + ": " + err);
        wire = file.cpuWire;
    }
    // An empty name counts as not given, so the file's value applies then too.
    if (netns.empty()) netns = file.netns;
    // The option has already set logLevel in the loop above, so the file's level is skipped when
    // logGiven is set.
    if (!logGiven && !file.logLevel.empty() && !log_level_parse(file.logLevel.c_str(), logLevel))
        die(file.logLevelAt + ": log level '" + file.logLevel + "' is not error, warning, info or debug");
    // Command-line ports are appended after those of the file, and a fresh portConf for each spec
    // keeps settings from carrying over to the next one.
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
        // The spec is rewritten as a configuration line so that the file's own parser handles it:
        // 100=2 becomes "table 100 vrf 2". Only the first equals sign is replaced; a spec without
        // one is passed on as it is, and the parser judges it.
        std::string line = "table " + s;
        size_t eq = line.find('=');
        if (eq != std::string::npos) line.replace(eq, 1, " vrf ");
        if (!parse_line(line, cfg, err)) die("--table " + s + ": " + err);
    }
    // Checked only now, so that conflicts between entries of the file and of the command line can
    // be seen together.
    if (!check(cfg, err)) die(err);
    // The wire has no default, and it can be judged missing only after the file had its chance to
    // supply it.
    if (wire.empty()) die("--cpu-wire LOCAL:PORT,REMOTE:PORT is required (the data plane's CPU port)");
    return -1;
}

}  // namespace cp
