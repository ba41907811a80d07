/*
 * Turns the configuration file into option values and port strings before the command line is
 * parsed. host_read_config gets the path from argv through config_path, has the file split into
 * lines, then handles each line by its first word; the first bad statement ends the pass with a
 * message naming its place. Controller, platform and log level are stored at once, while threads,
 * cpus and tx stay text, with their line, for main to check. Port lines are gathered by number, so
 * they may come in any order, and the CPU wire is appended last.
 */
#include "hostconf.h"

#include <net/if.h>
#include <cstring>

#include "conffile.h"
#include "ports.h"

// Works ahead of getopt_long and changes nothing in argv; when the option is repeated, the last
// one wins.
static std::string config_path(int argc, char **argv, bool &given) {
    given = false;
    std::string path = kDefaultConfig;
    for (int i = 1; i < argc; i++) {
        // Words after -- are PORT arguments, even one that looks like an option.
        if (strcmp(argv[i], "--") == 0) break;
        if (strcmp(argv[i], "--config") == 0 && i + 1 < argc) {
            path = argv[++i];
            given = true;
        } else if (strncmp(argv[i], "--config=", 9) == 0) {
            path = argv[i] + 9;
            given = true;
        }
    }
    return path;
}

// The statement has exactly n words after its own.
static bool arity(const confLine &l, size_t n, const char *form, std::string &err) {
    // words[0] is the statement itself: "controller A:1" holds two words for n = 1.
    if (l.words.size() == n + 1) return true;
    err = l.where + ": expected '" + form + "'";
    return false;
}

bool host_read_config(int argc, char **argv, hostOptions &o, hostFileConf &c, std::string &err) {
    // Help and version need no file, and must not fail on a broken one.
    for (int i = 1; i < argc; i++)
        if (!strcmp(argv[i], "-h") || !strcmp(argv[i], "--help") || !strcmp(argv[i], "-V") ||
            !strcmp(argv[i], "--version"))
            return true;
    bool given;
    std::string path = config_path(argc, argv, given);
    std::vector<confLine> lines;
    if (!conf_read(path, given, lines, err)) return false;
    // An entry still empty at the end is a gap in the numbering. portAt always has the same
    // length.
    std::vector<std::string> ports;  // by port number
    std::vector<std::string> portAt;
    std::string wire;
    for (auto &l : lines) {
        const std::string &w = l.words[0];
        if (!conf_known(w)) {
            err = conf_unknown(l);
            return false;
        }
        if (w == "controller") {
            if (!arity(l, 1, "controller ADDRESS:PORT", err)) return false;
            sockaddr_storage a;
            socklen_t len;
            // The parsed address is thrown away: this call only checks, and the text goes into o.
            if (!host_parse_addr(l.words[1], "controller", a, len, err)) {
                err = l.where + ": " + err;
                return false;
            }
            o.controller = l.words[1];
        } else if (w == "cpu-wire") {
            if (!arity(l, 2, "cpu-wire HOSTADDR:PORT CPADDR:PORT", err)) return false;
            // Written as a PORT argument, so main parses it like the others. A second cpu-wire
            // line replaces the first.
            wire = "udp:" + l.words[1] + "," + l.words[2];
            hostUdpWire u;
            if (!host_udp_parse(wire, u, err)) {
                err = l.where + ": " + err;
                return false;
            }
        } else if (w == "port") {
            long n;
            // The range test comes before the resize below and so bounds it.
            if (l.words.size() < 2 || !host_parse_int(l.words[1].c_str(), 0, QX_MAX_PORTS - 1, n)) {
                err = l.where + ": expected 'port N dev=PORT ...' with N from 0 to 127";
                return false;
            }
            std::string dev = conf_port_item(l, "dev");
            std::string where = l.where + ": port " + std::to_string(n) + ": ";
            if (dev.empty()) {
                // A line for quarx-cp alone; an error only if we need it.
                if (c.portsErr.empty())
                    c.portsErr = where + "no dev= (expected dev=IFACE, dev=tap:NAME or dev=udp:LOCAL:PORT,REMOTE:PORT)";
                // The number stays unfilled, but the gap check at the end is skipped once portsErr
                // is set, so this message survives.
                continue;
            }
            hostPort p;
            if (!port_parse(dev, p, err)) {
                err = where + err;
                return false;
            }
            // A TAP device is created if absent, so just the packet kind must exist already.
            if (p.kind == PORT_PACKET && if_nametoindex(p.ifname.c_str()) == 0) {
                err = where + "no such interface '" + p.ifname + "' (expected an existing Linux interface)";
                return false;
            }
            // A first line for port 5 makes six entries, with 0 to 4 empty until their own lines
            // come.
            if ((size_t)n >= ports.size()) {
                ports.resize((size_t)n + 1);
                portAt.resize((size_t)n + 1);
            }
            if (!ports[(size_t)n].empty()) {
                err = where + "described twice (first at " + portAt[(size_t)n] + ")";
                return false;
            }
            ports[(size_t)n] = dev;
            portAt[(size_t)n] = l.where;
        } else if (w == "log-level") {
            if (!arity(l, 1, "log-level error|warning|info|debug", err)) return false;
            if (!log_level_parse(l.words[1].c_str(), logLevel)) {
                err = l.where + ": log level '" + l.words[1] + "' is not error, warning, info or debug";
                return false;
            }
        } else if (w == "platform") {
            if (!arity(l, 1, "platform NAME", err)) return false;
            o.platform = l.words[1];
        } else if (w == "threads" || w == "cpus" || w == "tx") {
            if (!arity(l, 1, (w + " VALUE").c_str(), err)) return false;
            // Checked where the options are, with this line in the message.
            (w == "threads" ? c.threads : w == "cpus" ? c.cpus : c.tx) = l.words[1];
            (w == "threads" ? c.threadsAt : w == "cpus" ? c.cpusAt : c.txAt) = l.where;
        }
        // Anything else is quarx-cp's.
    }
    // Lines for ports 0 and 2 give size 3 and an empty entry 1. This is recorded, not returned as
    // failure, because PORT arguments may replace the file's ports.
    for (size_t i = 0; i < ports.size() && c.portsErr.empty(); i++)
        if (ports[i].empty())
            c.portsErr =
                path + ": ports are numbered from 0 without gaps, and port " + std::to_string(i) + " is missing";
    c.ports = ports;
    // After ports 0 to 2 the wire becomes port 3, the CPU port unless --cpu-port says otherwise.
    if (!wire.empty()) c.ports.push_back(wire);
    return true;
}
