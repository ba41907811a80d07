// quarx-cp's line parsers: the input is split at line feeds into the lines
// of one data-plane session (greeting, then reports) and, separately, into
// lines of a configuration file. A field a parser accepts must be within
// the range quarx-cp indexes with it.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "config.h"
#include "session.h"

using namespace cp;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string text(reinterpret_cast<const char *>(data), size);
    dpGreeting g;
    bool greeted = false, open = true;
    config cfg;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::string err;
        dpLine d;
        if (open && dp_parse_line(line, greeted, g, d, err)) {
            switch (d.kind) {
                case DPL_PORTNAME:
                    if (d.a < 0 || d.a >= kMaxPorts || d.name.empty()) abort();
                    break;
                case DPL_CPUPORT:
                    if (d.a < 0 || d.a >= kMaxPorts) abort();
                    break;
                case DPL_NOMORE:
                    if (g.ports < 1 || g.ports > kMaxPorts || g.cpuPort < 0 || g.cpuPort >= g.ports) abort();
                    greeted = true;
                    break;
                case DPL_STATE:
                    if (d.a < 0 || d.a > kMaxVrf || (d.b != 0 && d.b != 1)) abort();
                    break;
                default: break;
            }
        } else {
            open = false;  // the session would have been closed
        }
        parse_line(line, cfg, err);
    }
    std::string err;
    check(cfg, err);
    return 0;
}
