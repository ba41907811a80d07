// The command index: every command word of the control channel, in
// dispatch order, with its handler. Handlers live with the records they fill.
#include <cstring>

#include "control/commands.h"

// A handler that is not linked in yet leaves its word out of the table.
// Hidden, so that an absent handler resolves to null inside the library
// and never becomes a dynamic symbol another object could supply.
#define QX_DECL(word) __attribute__((weak, visibility("hidden"))) QX_CMD(word);

#define QX_WORD(word) QX_DECL(word)
#include "control/words.def"
#undef QX_WORD

const cmdWord cmd_index[] = {
#define QX_WORD(word) {#word, cmd_##word},
#include "control/words.def"
#undef QX_WORD
};

const int cmd_index_len = sizeof(cmd_index) / sizeof(cmd_index[0]);

cmd_fn cmd_lookup(const char *word) {
    for (int i = 0; i < cmd_index_len; i++) {
        if (strcmp(cmd_index[i].word, word) == 0) return cmd_index[i].fn;
    }
    return nullptr;
}
