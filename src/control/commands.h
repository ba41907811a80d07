// The command index: every word and its handler.
#pragma once

#include "base/args.h"

struct cmdWord {
    const char *word;
    cmd_fn fn;
};

// The command index: every word, in dispatch order.
extern const cmdWord cmd_index[];
extern const int cmd_index_len;

// Handler for a word, or null when the word is unknown (or not built).
// C linkage so that a test can interpose on it at link time.
extern "C" cmd_fn cmd_lookup(const char *word);
