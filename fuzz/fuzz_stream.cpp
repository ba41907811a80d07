// The controller stream: the input is the byte stream of the command
// socket, read by the library's own command thread (doSockLoop) until the
// stream ends: long lines, NUL bytes, a last line without a line feed,
// "quit" in the middle. doSockLoop ends the process when the session
// ends; the harness catches that one exit and unwinds to the next input.
// Any other fatal exit is a finding.
#include <csetjmp>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fuzzhost.h"

static jmp_buf sessionEnd;
static bool inSession;
static char scar;  // the command thread's host context

extern "C" void errx(int status, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    const char *msg = strcmp(fmt, "%s") == 0 ? va_arg(ap, const char *) : fmt;
    va_end(ap);
    if (inSession && strcmp(msg, "command thread exited") == 0) longjmp(sessionEnd, 1);
    fprintf(stderr, "fatal exit %d: %s\n", status, msg);
    abort();
}

// The stream cut into lines the way the command thread reads them (at
// most 16383 bytes, through the line feed); false when the harness skips
// the input (fuzz_line_ok).
static bool stream_ok(const uint8_t *data, size_t size) {
    const char *text = reinterpret_cast<const char *>(data);
    size_t at = 0;
    while (at < size) {
        size_t most = size - at < 16383 ? size - at : 16383;
        const void *nl = memchr(text + at, '\n', most);
        size_t n = nl != nullptr ? (size_t)(static_cast<const char *>(nl) - (text + at)) + 1 : most;
        if (!fuzz_line_ok(text + at, (int)n)) return false;
        at += n;
    }
    return true;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool ready = false;
    if (!ready) {
        setenv("quarxNOCMDS", "", 1);
        fuzz_setup(4);
        commandScar = &scar;
        ready = true;
    }
    if (!stream_ok(data, size)) return 0;
    FILE *rx = fmemopen(size > 0 ? const_cast<uint8_t *>(data) : (uint8_t *)"", size, "r");
    if (rx == nullptr) return 0;
    commandRx = rx;
    if (setjmp(sessionEnd) == 0) {
        inSession = true;
        doSockLoop();
    }
    inSession = false;
    commandRx = nullptr;
    fclose(rx);
    // The command thread's context is gone with the session.
    fuzz_release(&scar);
    return 0;
}
