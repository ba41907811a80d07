// A host for the fuzz targets: buffers from a small pool, transmissions
// checked to lie inside their buffer and then discarded.
#pragma once

#include "quarx.h"

// Fresh data plane with `ports` ports (the last one the CPU port).
void fuzz_setup(int ports);
packetContext *fuzz_ctx();
// One command line through doOneCommand.
void fuzz_cmd(const char *line);
// Receive a frame on a port (copied to offset 512 of the packet buffer).
void fuzz_rx(int port, const unsigned char *data, int len);
