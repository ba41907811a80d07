// Command handlers: the argument conventions they share.
//
// A handler receives the command thread's context, the 128 tokens of the
// line (token 0 is the command word; slots after the last token point at an
// empty text) and whether token 1 was exactly "del". It builds its records
// in zeroed locals, so any field it does not set is 0. Its result is 0
// except for "quit".
#pragma once

#include <cstdint>

#include "quarx.h"

#define QX_MAX_TOKENS 128

typedef int (*cmd_fn)(packetContext *ctx, char **arg, int del);

// Decimal with strtol base 10: no digits read as 0; stored as 32 bits.
int32_t arg_int(const char *tok);
int64_t arg_long(const char *tok);
// inet_pton into host-order words; the output is untouched when the text
// is not an address of the family.
void arg_ip4(const char *tok, uint32_t *out);
void arg_ip6(const char *tok, uint32_t *out);
// An address of either family by the digit of the command (4 or 6): one
// word or four.
void arg_addr(const char *tok, uint32_t *out, int family);

// A byte string: two hexadecimal digits per byte until the token ends (a
// last single digit is a byte of its own), at most cap bytes written.
// Returns the number of bytes written. Handlers use this, never the
// unbounded str2key, with cap = the room in their destination.
int arg_key(const char *tok, unsigned char *out, int cap);

// Command thread only: work a command leaves for the end of its burst of
// commands, so that a burst pays for it once (a rule list is compiled once
// after many rule changes): fn runs once, when the command thread finds no
// further line waiting, when the burst has gone on for kCmdBurstNs since
// the first such work, or when the host calls flushCommands. What a
// command leaves undone must stay right meanwhile, only slower.
void cmd_later(void (*fn)());
// 50 ms: under a controller that never pauses, a rebuild of a list of 10k
// rules (7 ms) takes at most a seventh of the command thread, and no list
// waits longer than that for its tree.
inline constexpr long kCmdBurstNs = 50 * 1000 * 1000l;

// Declares a handler: int cmd_<word>(packetContext *ctx, char **arg, int del)
#define QX_CMD(word) \
    int cmd_##word([[maybe_unused]] packetContext *ctx, [[maybe_unused]] char **arg, [[maybe_unused]] int del)
