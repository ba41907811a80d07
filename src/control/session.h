// Control session internals shared with the tests.
#pragma once

#include <cstdio>

#include "control/commands.h"

#define QX_LINE_BUF 16384

// Cut a line in place into tokens; returns how many the line holds (at
// least 1). Slots after the last token point at an empty text.
int cmd_tokenize(char *line, char **tok);

// The command thread's loop: lines from rx through doOneCommand until the
// stream ends (0) or a command ends the session (1), the work the commands
// left for the end of their burst done whenever no further line waits.
int cmd_loop(packetContext *ctx, FILE *rx);
