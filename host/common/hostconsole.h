// The attachable console on a Unix socket (console.cpp).
#pragma once

#include <cstdio>
#include <string>

#include "hostcommon.h"

// Creates the listening socket at path (mode 0600), replacing a stale one
// and refusing one another process still serves; an empty path: none.
// Called while the process is still root. On error fills err.
bool host_console_open(const std::string &path, std::string &err);
// Starts serving clients, one after another, on a thread of its own.
void host_console_start();

// One console word: the host's own ("c", packet capture) or the library's,
// whose help gets the host's lines appended.
void host_console_word(const char *word, FILE *out);
// The console on standard input, as the library's doMainLoop runs it
// (quarxNOCONS, the prompt, a word of at most 1023 characters), with the
// host's words too. Never returns.
[[noreturn]] void host_console_stdin();
