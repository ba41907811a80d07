// The controller stream: arbitrary bytes read the way the command thread
// reads them (lines of at most 16383 characters, NUL bytes, no final
// newline) and dispatched.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "fuzzhost.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool ready = false;
    if (!ready) {
        fuzz_setup(4);
        ready = true;
    }
    FILE *rx = fmemopen(const_cast<uint8_t *>(data), size, "r");
    if (rx == nullptr) return 0;
    static char line[16384];
    for (int n = 0; n < 64; n++) {
        memset(line, 0, sizeof(line));
        if (fgets(line, sizeof(line), rx) == nullptr) break;
        if (doOneCommand(fuzz_ctx(), line) != 0) break;
    }
    fclose(rx);
    return 0;
}
