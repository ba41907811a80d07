// Lines from the data plane: the greeting and the reports quarx-cp acts
// on, each field checked before anything is built from it.
#pragma once

#include <string>

namespace cp {

enum dpLineKind {
    DPL_OTHER,      // a line quarx-cp has no use for (counters, other greeting lines)
    DPL_CPUPORT,    // a = the CPU port
    DPL_PORTNAME,   // a = the port, name = its interface
    DPL_NOMORE,     // end of the greeting
    DPL_STATE,      // a = port or subinterface, b = 1 up / 0 down
    DPL_STATS_END,  // a = the port the statistics were for
};

struct dpLine {
    dpLineKind kind = DPL_OTHER;
    long a = 0, b = 0;
    std::string name;
};

// Greeting state: what the lines so far announced.
struct dpGreeting {
    int ports = 0;  // portname lines seen, numbered 0, 1, ... in order
    int cpuPort = -1;
};

// One line (without its line end). greeted: the greeting is over. The
// greeting's lines also update g. false with err when a field is out of
// its range or the greeting is inconsistent: the session cannot be trusted.
bool dp_parse_line(const std::string &line, bool greeted, dpGreeting &g, dpLine &out, std::string &err);

}  // namespace cp
