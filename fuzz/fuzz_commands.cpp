// Command lines: the input is split at line feeds into at most 32 lines,
// each run through doOneCommand; then a few fixed frames go through
// whatever those lines (and the lines of the inputs before) configured.
// The data plane is kept from input to input, so sequences of commands
// build on each other the way a controller's do. Every 64th input the
// statistics thread's full report and every console table are written
// (to /dev/null) from that state as well, with a trace of its frames.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fuzzhost.h"
#include "report/console.h"
#include "report/stats.h"

static const unsigned char kFrames[][80] = {
    // IPv4 UDP 192.0.2.1 -> 198.51.100.1
    {0x02, 0,  0,  0, 0, 1,   0x02, 0, 0, 0,   0,  2,   0x08, 0x00, 0x45, 0,    0,    28, 0, 1, 0,
     0,    64, 17, 0, 0, 192, 0,    2, 1, 198, 51, 100, 1,    0x30, 0x39, 0x00, 0x35, 0,  8, 0, 0},
    // IPv6 UDP 2001:db8::1 -> 2001:db8::2
    {0x02, 0,    0,    0,    0,    1, 0x02, 0, 0, 0, 0, 2, 0x86, 0xdd, 0x60, 0,    0, 0,    0,    8,    17,
     64,   0x20, 0x01, 0x0d, 0xb8, 0, 0,    0, 0, 0, 0, 0, 0,    0,    0,    0,    1, 0x20, 0x01, 0x0d, 0xb8,
     0,    0,    0,    0,    0,    0, 0,    0, 0, 0, 0, 2, 0x30, 0x39, 0x00, 0x35, 0, 8,    0,    0},
    // MPLS label 16, then IPv4
    {0x02, 0, 0,  0, 0, 1, 0x02, 0,  0,  0, 0, 2,   0x88, 0x47, 0, 0x01, 0x01, 0x40, 0x45,
     0,    0, 20, 0, 1, 0, 0,    64, 17, 0, 0, 192, 0,    2,    1, 198,  51,   100,  1},
    // VLAN 10, then IPv4
    {0x02, 0, 0,  0, 0, 1, 0x02, 0,  0,  0, 0, 2,   0x81, 0x00, 0, 10,  0x08, 0x00, 0x45,
     0,    0, 20, 0, 1, 0, 0,    64, 17, 0, 0, 192, 0,    2,    1, 198, 51,   100,  1},
    // PPPoE session 1, PPP IPv4
    {0x02, 0,    0, 0, 0,  1, 0x02, 0, 0, 0,  0,  2, 0x88, 0x64, 0x11, 0, 0, 1,   0,  22,  0,
     0x21, 0x45, 0, 0, 20, 0, 1,    0, 0, 64, 17, 0, 0,    192,  0,    2, 1, 198, 51, 100, 1},
    // NSH, then an Ethernet frame
    {0x02, 0, 0,   0, 0,    1, 0x02, 0, 0, 0, 0,    2, 0x89, 0x4f, 0x0f, 0xc6, 0x02, 0x03,
     0,    0, 100, 5, 0x02, 0, 0,    0, 0, 3, 0x02, 0, 0,    0,    0,    4,    0x08, 0x00},
    // CPU port header naming port 1
    {0, 0, 0, 1, 0x02, 0, 0, 0, 0, 1, 0x02, 0, 0, 0, 0, 2, 0x08, 0x06, 0, 1, 8, 0, 6, 4, 0, 1},
};

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool ready = false;
    static FILE *devnull;
    static unsigned inputs;
    if (!ready) {
        fuzz_setup(4);
        devnull = fopen("/dev/null", "w");
        if (devnull == nullptr) abort();
        commandTx = devnull;
        ready = true;
    }
    const char *text = reinterpret_cast<const char *>(data);
    size_t start = 0;
    for (int lines = 0; lines < 32 && start <= size; lines++) {
        const void *nl = memchr(text + start, '\n', size - start);
        size_t end = nl != nullptr ? (size_t)(static_cast<const char *>(nl) - text) : size;
        fuzz_cmd(text + start, (int)(end - start));
        start = end + 1;
    }
    // Those inputs also trace their frames, and print and stop the trace.
    bool report = ++inputs % 64 == 0;
    if (report) console_command("t28", devnull);
    for (int port = 0; port < 4; port++)
        for (auto &f : kFrames) fuzz_rx(port, f, sizeof(f), 0);
    if (report) {
        // Tick 150 is a second tick and a full round: every counter line.
        stat_tick(150);
        // "x" would end the process; every other table is printed.
        for (const char *word : {"i", "4", "6", "p", "b", "m", "n", "q", "o", "v", "d", "t", "t0", "?"})
            console_command(word, devnull);
    }
    return 0;
}
