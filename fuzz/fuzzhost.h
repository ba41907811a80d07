// A host for the fuzz targets. Buffers come from malloc at exactly the size
// asked for, so an access outside one is an AddressSanitizer report; the
// bytes after a received frame's end are poisoned while the frame is
// processed, so reading past the end of the frame is one too. Every
// transmission is checked to lie inside its buffer and read in full, then
// discarded; a buffer the host "takes" is freed at once, so a library that
// touches it again is caught as a use after free.
#pragma once

#include "quarx.h"

// Fresh data plane with `ports` ports (the last one the CPU port).
void fuzz_setup(int ports);
packetContext *fuzz_ctx();

// One command line through doOneCommand (copied, so the caller's text is
// not cut up). Lines the harness filters (fuzz_line_ok) are skipped.
void fuzz_cmd(const char *line, int len);

// The command script in the file at path, one command per line; '#' and
// empty lines are skipped. Aborts when the file cannot be read.
void fuzz_script(const char *path);

// Receive a frame on a port. The policers are refilled and the punt
// budget is reset first, as the statistics thread does every 100 ms;
// flags change the host for this one frame.
enum : int {
    kRxTake = 1,      // sendPack keeps every buffer it is given
    kRxNoBudget = 2,  // the punt budget is spent already
    kRxNoAlloc = 4,   // allocPack fails
    kRxBatch = 8,     // through processDataPackets, as a batch of one
};
void fuzz_rx(int port, const unsigned char *data, int len, int flags);

// The harness keeps every run bounded in time without changing what the
// library does: packout and neighout repeat a frame as often as the
// controller says, so a line of either with a repeat count above
// kFuzzMaxRepeat is not run. The line is read the way the tokenizer reads
// it (it ends at NUL, CR or LF; blank, slash and underscore separate).
const int kFuzzMaxRepeat = 64;
bool fuzz_line_ok(const char *line, int len);

// Buffers handed out for a host context and not yet given back (taken by
// sendPack); fuzz_release frees them all (used after doSockLoop unwinds).
void fuzz_release(void *hostContext);
