// Control session internals shared with the tests.
#pragma once

#include "control/commands.h"

#define QX_LINE_BUF 16384

// Cut a line in place into tokens; returns how many the line holds (at
// least 1). Slots after the last token point at an empty text.
int cmd_tokenize(char *line, char **tok);
