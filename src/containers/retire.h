// Deferred frees for the prefix trees. The writer unlinks memory (publishes
// its replacement, or a null) and hands it here instead of sleeping: it is
// freed on a later call of retire_reclaim, by the same writer, once at least
// the grace period it was retired with has passed. A reader that picked the
// old pointer up just before the unlink is done with it long before that,
// and no reader can pick it up afterwards, so the guarantee is the one a
// sleep before free() gives, without the writer waiting for each free.
//
// Only the command thread retires and reclaims. ThreadSanitizer cannot see
// a grace period, only happens-before edges, so a build with it never hands
// retired memory back (nothing is reused that a reader might still hold).
#pragma once

void retire_later(void *p, int graceUs);
// Free everything whose grace period is over.
void retire_reclaim();
// Retired and not yet freed (for tests and the benchmarks).
long retire_pending();
