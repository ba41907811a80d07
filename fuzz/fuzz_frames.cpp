// Frames: a data plane programmed by one fixture script that turns on
// every feature; the first input byte chooses the receiving port, the rest
// is the frame.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzzhost.h"

#ifndef FIXTURE_PATH
#define FIXTURE_PATH "fixture.txt"
#endif

static void load_fixture() {
    const char *path = getenv("QUARX_FUZZ_FIXTURE");
    FILE *f = fopen(path ? path : FIXTURE_PATH, "r");
    if (f == nullptr) {
        fprintf(stderr, "fuzz_frames: cannot open the fixture script %s\n", path ? path : FIXTURE_PATH);
        abort();
    }
    char line[16384];
    while (fgets(line, sizeof(line), f) != nullptr) {
        if (line[0] == '#' || line[0] == '\n') continue;
        doOneCommand(fuzz_ctx(), line);
    }
    fclose(f);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool ready = false;
    if (!ready) {
        fuzz_setup(8);
        load_fixture();
        ready = true;
    }
    if (size < 1) return 0;
    int port = data[0] % 8;
    fuzz_rx(port, data + 1, (int)size - 1);
    return 0;
}
