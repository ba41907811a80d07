// Frames: a data plane programmed by the fixture script (fixture.txt), in
// which every feature is on, receives one frame per input. Input byte 0
// chooses the receiving port (low 3 bits; 7 is the CPU port) and the
// host's behaviour for the frame (bit 3: sendPack keeps every buffer it is
// handed; bit 4: no punt budget left; bit 5: allocPack fails; bit 6: the
// frame goes through the batch entry point); the rest is the frame.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "fuzzhost.h"
#include "report/console.h"

#ifndef FIXTURE_PATH
#define FIXTURE_PATH "fixture.txt"
#endif

static const int kPorts = 8;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool ready = false;
    static FILE *devnull;
    static unsigned inputs;
    if (!ready) {
        fuzz_setup(kPorts);
        const char *path = getenv("QUARX_FUZZ_FIXTURE");
        fuzz_script(path != nullptr ? path : FIXTURE_PATH);
        devnull = fopen("/dev/null", "w");
        if (devnull == nullptr) abort();
        ready = true;
    }
    // Every 256th input the trace of the inputs before is printed and the
    // next 16 frames are traced.
    if (inputs++ % 256 == 0) {
        console_command("t", devnull);
        console_command("t16", devnull);
    }
    if (size < 1) return 0;
    fuzz_rx(data[0] % kPorts, data + 1, (int)size - 1, (data[0] >> 3) & 15);
    return 0;
}
