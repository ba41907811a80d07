// Which command lines the harness runs (fuzzhost.h): apart from the rest
// of the harness, so that the unit tests check it against the library.
#include <string>

#include "base/args.h"
#include "fuzzhost.h"

bool fuzz_line_ok(const char *line, int len) {
    // Tokens 0 and 2 as the tokenizer cuts them, whole, and the count read
    // as the handlers read numbers (32 bits): a count that wraps to a large
    // one there must not look small here.
    std::string tok[3];
    int t = 0;
    for (int i = 0; i < len && t < 3; i++) {
        char c = line[i];
        if (c == 0 || c == '\r' || c == '\n') break;
        if (c == ' ' || c == '/' || c == '_') {
            t++;
            continue;
        }
        tok[t] += c;
    }
    if (tok[0] != "packout" && tok[0] != "neighout") return true;
    return arg_int(tok[2].c_str()) <= kFuzzMaxRepeat;
}
