// The configuration file both quarx-host and quarx-cp read
// (/etc/quarx/quarx.conf unless --config names another). One statement per
// line, words separated by blanks, '#' to the end of the line a comment:
//
//   controller ADDR            where quarx-cp listens and quarx-host connects
//   cpu-wire HOSTEND CPEND     the CPU port as a UDP wire: quarx-host's end
//                              (its last port, the CPU port) and quarx-cp's
//   port N dev=PORT [name=TAP] [mac=MAC] [mtu=MTU] [vrf=VRF]
//                              data-plane port N: what quarx-host opens (a
//                              quarx-host PORT argument) and its TAP mirror
//   threads N, cpus LIST, tx MODE, platform NAME     quarx-host only
//   netns NAME, vlan, table, vrfdev, max-routes, max-neighbours
//                              quarx-cp only
//   log-level LEVEL            both
//
// Each program reads the statements it uses and checks them; the other
// program's statements it knows and leaves alone; any other word is an
// error in both. Options given on the command line override the file.
#pragma once

#include <string>
#include <vector>

constexpr const char *kDefaultConfig = "/etc/quarx/quarx.conf";

struct confLine {
    std::string where;               // "FILE:LINE", the start of every message about it
    std::vector<std::string> words;  // at least one
    std::string rest;                // the text after the first word, comment removed
};

// Reads path into its statement lines. A missing file is an error only
// when it was asked for (given is true); otherwise lines stays empty.
bool conf_read(const std::string &path, bool given, std::vector<confLine> &lines, std::string &err);
// True for a statement word of either program.
bool conf_known(const std::string &word);
// "unknown statement 'x' (known: ...)" for l.
std::string conf_unknown(const confLine &l);
// The value of the KEY=VALUE item key among the words after the first
// two of a port line; empty when absent.
std::string conf_port_item(const confLine &l, const char *key);
