// Local console: one-word commands on standard input, tables on standard
// output. It only reads tables.
#pragma once

#include <cstdio>

// Runs one console word, dispatched on its first character, printing to
// out. "x" ends the process.
void console_command(const char *word, FILE *out);
