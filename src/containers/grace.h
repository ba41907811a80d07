// Reclamation for the lock-free containers. The writer unlinks memory
// (publishes its replacement, or a null) before it calls this; readers that
// picked the old pointer up just before are done with it long before the
// sleep ends, and no reader can pick it up afterwards. The sleep is the
// writer's (command thread's) cost only. ThreadSanitizer cannot see a grace
// period, only happens-before edges, so its runs suppress races reported
// against this one function (tests/tsan.supp).
#pragma once

__attribute__((noinline)) void grace_free(void *old, int us);
