// The options and argument forms both hosts accept.
#include <arpa/inet.h>
#include <sys/un.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "hostcommon.h"

// Turns the command line into hostOptions. host_options_with joins the common table with a host's
// own for getopt_long; each code that comes back goes to host_common_option, which stores the
// value, reports an error, or answers HOST_OPT_NOT_MINE so that the host can try it. Values that
// it stores unexamined are tested afterwards by host_common_check, and the CPU port against the
// real port count by host_check_cpu_port. Those functions return their complaint in err; host_die
// and host_bad_option instead end the process with status 2.
void host_die(const std::string &msg) {
    log_say(QXLOG_ERROR, "%s", msg.c_str());
    exit(2);
}

// Codes above any short letter for the options without one.
enum { OPT_CONSOLE = 0x101, OPT_NO_CONSOLE, OPT_LOG_LEVEL, OPT_CONSOLE_SOCKET, OPT_METRICS, OPT_PEER_UID };

// The null third field makes getopt_long return the fourth, which is what host_common_option
// switches on; a new entry needs a case there and a line in host_common_usage.
const option hostCommonOptions[] = {
    {"controller", required_argument, nullptr, 'c'},
    {"platform", required_argument, nullptr, 'p'},
    {"cpu-port", required_argument, nullptr, 'C'},
    {"console", no_argument, nullptr, OPT_CONSOLE},
    {"no-console", no_argument, nullptr, OPT_NO_CONSOLE},
    {"log-level", required_argument, nullptr, OPT_LOG_LEVEL},
    {"console-socket", required_argument, nullptr, OPT_CONSOLE_SOCKET},
    {"metrics", required_argument, nullptr, OPT_METRICS},
    {"peer-uid", required_argument, nullptr, OPT_PEER_UID},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {nullptr, 0, nullptr, 0},
};

// The end marker of the common table is left out and a single one added last; one in the middle
// would hide the host's own options. own may be null.
std::vector<option> host_options_with(const option *own) {
    std::vector<option> all;
    for (const option *o = hostCommonOptions; o->name != nullptr; o++) all.push_back(*o);
    for (const option *o = own; o != nullptr && o->name != nullptr; o++) all.push_back(*o);
    all.push_back({nullptr, 0, nullptr, 0});
    return all;
}

// getopt_long reports a missing argument as ':' only when the short option string asks for that
// with a leading colon. Neither branch returns, as host_die exits.
void host_bad_option(int code, char **argv, const char *hint) {
    if (code == ':') host_die(std::string("option '") + argv[optind - 1] + "' needs an argument");
    host_die(std::string("unrecognized option '") + argv[optind - 1] + "' (try " + hint + ")");
}

hostOptResult host_common_option(int code, const char *arg, hostOptions &o, std::string &err) {
    switch (code) {
        // Stored without a check, so a repeated option simply replaces the earlier value and only
        // the last one has to pass host_common_check.
        case 'c': o.controller = arg; return HOST_OPT_DONE;
        case 'p': o.platform = arg; return HOST_OPT_DONE;
        case 'C':
            // 127 is just the outer limit, since the number of ports need not be known while
            // options are read.
            if (!host_parse_int(arg, 0, 127, o.cpuPort)) {
                err = std::string("CPU port '") + arg + "' is not a number from 0 to 127";
                return HOST_OPT_ERROR;
            }
            return HOST_OPT_DONE;
        // host_bring_up takes 1 as yes, 0 as no, and -1 as a choice left to whether standard input
        // is a terminal.
        case OPT_CONSOLE: o.console = 1; return HOST_OPT_DONE;
        case OPT_NO_CONSOLE: o.console = 0; return HOST_OPT_DONE;
        case OPT_LOG_LEVEL:
            // Writes the global directly, so the new level already applies to messages logged
            // while later options are read.
            if (!log_level_parse(arg, logLevel)) {
                err = std::string("log level '") + arg + "' is not error, warning, info or debug";
                return HOST_OPT_ERROR;
            }
            o.logLevelGiven = true;
            return HOST_OPT_DONE;
        case OPT_CONSOLE_SOCKET:
            // The array must also hold the terminating null, so a path as long as sun_path is
            // refused. An empty path passes and means no socket.
            if (strlen(arg) >= sizeof(sockaddr_un{}.sun_path)) {
                err = std::string("console socket path '") + arg + "' is longer than " +
                      std::to_string(sizeof(sockaddr_un{}.sun_path) - 1) + " bytes";
                return HOST_OPT_ERROR;
            }
            o.consoleSocket = arg;
            // With this set, host_bring_up treats a socket it cannot open as fatal; otherwise it
            // carries on without one.
            o.consoleSocketGiven = true;
            return HOST_OPT_DONE;
        case OPT_METRICS: {
            sockaddr_storage a;
            socklen_t l;
            // Parsed only to reject a bad address early; the result is dropped and
            // host_metrics_open parses the text again.
            if (!host_parse_addr(arg, "metrics", a, l, err)) return HOST_OPT_ERROR;
            o.metrics = arg;
            return HOST_OPT_DONE;
        }
        case OPT_PEER_UID:
            // The upper bound is 2^32 - 2, because 2^32 - 1 is (uid_t)-1, which stands for no
            // user.
            if (!host_parse_int(arg, 0, 4294967294L, o.peerUid)) {
                err = std::string("peer uid '") + arg + "' is not a user id";
                return HOST_OPT_ERROR;
            }
            return HOST_OPT_DONE;
        case 'h': return HOST_OPT_HELP;
        case 'V': return HOST_OPT_VERSION;
        default: return HOST_OPT_NOT_MINE;
    }
}

bool host_common_check(const hostOptions &o, std::string &err) {
    // The greeting carries it as one word of a line.
    if (o.platform.empty() || o.platform.find_first_of(" \t\r\n") != std::string::npos) {
        err = "platform name must be one word";
        return false;
    }
    sockaddr_storage a;
    socklen_t l;
    // Only the verdict counts here; host_connect_controller parses the address again when it
    // dials.
    return host_parse_addr(o.controller, "controller", a, l, err);
}

// With 4 ports, 3 passes and 4 fails with "ports are 0 to 3". A negative number fails too, so the
// default port must have been worked out before the call.
bool host_check_cpu_port(long cpu, int ports, std::string &err) {
    if (cpu >= 0 && cpu < ports) return true;
    err = "CPU port " + std::to_string(cpu) + " is out of range: ports are 0 to " + std::to_string(ports - 1);
    return false;
}

// The defaults are plain text here, so a default changed elsewhere has to be changed in these
// lines as well.
void host_common_usage(FILE *out) {
    fputs(
        "  -c, --controller ADDR:PORT  controller to connect to (default 127.0.0.1:9080), or\n"
        "                              unix:PATH, e.g. unix:/run/quarx/control.sock\n"
        "      --peer-uid UID          the uid the controller must run as (default 0)\n"
        "  -p, --platform NAME         platform name in the greeting (default linux)\n"
        "  -C, --cpu-port N            which port is the CPU port (default: the last)\n"
        "      --console               run the console on standard input\n"
        "      --no-console            never run the console (default: when stdin is a terminal)\n"
        "      --log-level LEVEL       error, warning, info (default) or debug; at debug the\n"
        "                              command lines read are echoed without a console too\n"
        "      --console-socket PATH   serve the console on this Unix socket too, mode 0600, one\n"
        "                              client after another (default /run/quarx/console.sock;\n"
        "                              \"\": none); attach with quarx-ctl console [PATH]\n"
        "      --metrics ADDR:PORT     answer Prometheus scrapes of /metrics there (default: off)\n"
        "  -h, --help                  show this help and exit\n"
        "  -V, --version               show the version and exit\n",
        out);
}
