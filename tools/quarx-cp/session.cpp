// The data plane's lines. The data plane is a separate process that may be
// faulty or not the one we expect; a number it sends indexes quarx-cp's
// tables and names TAP devices, so each is parsed whole and bounded.
#include "session.h"

#include <vector>

#include "addr.h"
#include "config.h"

namespace cp {

namespace {

std::vector<std::string> words(const std::string &l) {
    std::vector<std::string> w;
    size_t i = 0;
    while (i < l.size()) {
        while (i < l.size() && l[i] == ' ') i++;
        size_t j = i;
        while (j < l.size() && l[j] != ' ') j++;
        if (j > i) w.push_back(l.substr(i, j - i));
        i = j;
    }
    return w;
}

bool number(const std::string &s, long lo, long hi, long &out) {
    return s.size() <= 12 && host_parse_int(s.c_str(), lo, hi, out);
}

bool bad(std::string &err, const std::string &line, const char *why) {
    err = "bad line from the data plane ('" + line.substr(0, 80) + "'): " + why;
    return false;
}

// An interface name as it appears in a port's name: printable, one word.
bool name_ok(const std::string &n) {
    if (n.empty() || n.size() > 256) return false;
    for (unsigned char c : n)
        if (c < 0x21 || c > 0x7e) return false;
    return true;
}

}  // namespace

bool dp_parse_line(const std::string &line, bool greeted, dpGreeting &g, dpLine &out, std::string &err) {
    out = dpLine{};
    std::vector<std::string> w = words(line);
    if (w.empty()) return true;
    const std::string &k = w[0];
    if (!greeted) {
        if (k == "portname") {
            if (w.size() < 3 || !number(w[1], 0, kMaxPorts - 1, out.a) || !name_ok(w[2]))
                return bad(err, line, "needs a port from 0 to 127 and a name");
            if (out.a != g.ports) return bad(err, line, "ports must be numbered 0, 1, ... in order");
            g.ports++;
            out.kind = DPL_PORTNAME;
            out.name = w[2];
            return true;
        }
        if (k == "cpuport") {
            if (w.size() != 2 || !number(w[1], 0, kMaxPorts - 1, out.a))
                return bad(err, line, "needs a port from 0 to 127");
            g.cpuPort = (int)out.a;
            out.kind = DPL_CPUPORT;
            return true;
        }
        if (k == "dynrange" || k == "vrfrange" || k == "neirange") {
            long lo, hi;
            if (w.size() != 3 || !number(w[1], 0, 2147483647L, lo) || !number(w[2], lo, 2147483647L, hi))
                return bad(err, line, "needs two numbers, the first not above the second");
            return true;
        }
        if (k == "nomore") {
            if (g.ports == 0) return bad(err, line, "the greeting named no port");
            if (g.cpuPort < 0 || g.cpuPort >= g.ports) return bad(err, line, "the CPU port is not one of the ports");
            out.kind = DPL_NOMORE;
            return true;
        }
        return true;  // platform, capabilities: nothing taken from them
    }
    if (k == "state") {
        if (w.size() != 3 || !number(w[1], 0, kMaxVrf, out.a) || !number(w[2], 0, 1, out.b))
            return bad(err, line, "needs a port and 0 or 1");
        out.kind = DPL_STATE;
        return true;
    }
    if (k == "stats_end") {
        if (w.size() != 2 || !number(w[1], 0, kMaxVrf, out.a)) return bad(err, line, "needs a port");
        out.kind = DPL_STATS_END;
        return true;
    }
    return true;
}

}  // namespace cp
