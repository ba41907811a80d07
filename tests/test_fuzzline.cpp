// The fuzz harness's filter of long-running lines reads the repeat count
// as the library does, so no line it lets through repeats a frame more
// than kFuzzMaxRepeat times.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "fuzzhost.h"

TEST(FuzzLine, RepeatCountsReadAsTheLibraryReadsThem) {
    struct {
        const char *line;
        bool ok;
    } cases[] = {
        {"packout add 64 0 0 0 0 0 020000000001", true},
        {"packout add 65 0 0 0 0 0 020000000001", false},
        {"neighout_add_-5_4096", true},
        // -333333333332 is 1,666,666,668 in 32 bits.
        {"packout add -333333333332 0 0 0 0 0 020000000001", false},
        // 4294967297 wraps to 1.
        {"packout add 4294967297 0", true},
        // Longer than any short token buffer: read whole.
        {"packout add 0000000000000000000000000000000000000000100 0", false},
        {"route4 add 99999999999 0", true},
    };
    for (auto &c : cases) EXPECT_EQ(fuzz_line_ok(c.line, (int)strlen(c.line)), c.ok) << c.line;
}
