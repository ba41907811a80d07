// Deferred frees. The writer unlinks memory (publishes its replacement, or
// a null) and hands it here instead of waiting: it is freed on a later call
// of retire_reclaim, by the same writer, once the grace period it was
// retired with has passed and every reader that was inside a section at
// the unlink has left it. No reader can pick the pointer up after the
// unlink, so then nobody holds it.
//
// Only the command thread retires and reclaims. ThreadSanitizer cannot see
// a grace period, only happens-before edges, so a build with it never hands
// retired memory back (nothing is reused that a reader might still hold).
#pragma once

#include <cstdint>

// Free p once graceUs have passed and every reader section that was open
// at the call has ended (quiesce.h). Call after the unlink.
void retire_later(void *p, int graceUs);
// The same with the mark already taken (quiesce_mark) after the unlink.
void retire_marked(void *p, int graceUs, uint64_t mark);
// A record with a counter slot (counted_new): the fold stops looking at
// it now, the slot and the memory go back after the grace period.
void retire_record(void *rec, int graceUs);
// Free everything whose grace period is over.
void retire_reclaim();
// Retired and not yet freed (for tests and the benchmarks).
long retire_pending();
