// Arbitrary command lines through doOneCommand, then a few fixed frames
// through whatever they configured.
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzzhost.h"

static const unsigned char kFrames[][64] = {
    // IPv4 UDP
    {0x02, 0, 0, 0, 0, 1, 0x02, 0, 0, 0, 0, 2, 0x08, 0x00, 0x45, 0, 0, 28, 0, 1, 0, 0, 64, 17, 0, 0,
     192, 0, 2, 1, 198, 51, 100, 1, 0x30, 0x39, 0x00, 0x35, 0, 8, 0, 0},
    // IPv6 UDP
    {0x02, 0, 0, 0, 0, 1, 0x02, 0, 0, 0, 0, 2, 0x86, 0xdd, 0x60, 0, 0, 0, 0, 8, 17, 64, 0x20, 0x01, 0x0d, 0xb8,
     0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2},
    // MPLS
    {0x02, 0, 0, 0, 0, 1, 0x02, 0, 0, 0, 0, 2, 0x88, 0x47, 0, 0x01, 0x01, 0x40, 0x45, 0, 0, 20},
    // VLAN 10 IPv4
    {0x02, 0, 0, 0, 0, 1, 0x02, 0, 0, 0, 0, 2, 0x81, 0x00, 0, 10, 0x08, 0x00, 0x45, 0, 0, 20},
};

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool ready = false;
    if (!ready) {
        fuzz_setup(4);
        ready = true;
    }
    // Up to a few lines, split at newlines (NUL bytes stay inside a line).
    std::vector<char> line;
    int lines = 0;
    for (size_t i = 0; i <= size && lines < 16; i++) {
        if (i == size || data[i] == '\n') {
            line.push_back(0);
            fuzz_cmd(line.data());
            line.clear();
            lines++;
            continue;
        }
        if (line.size() < 16000) line.push_back((char)data[i]);
    }
    for (int port = 0; port < 3; port++)
        for (auto &f : kFrames) fuzz_rx(port, f, sizeof(f));
    return 0;
}
