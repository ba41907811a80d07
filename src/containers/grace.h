// Reclamation for the lock-free containers. The writer unlinks memory
// (publishes its replacement, or a null) before it calls this; no reader
// can pick the pointer up afterwards. The memory is freed once the sleep
// is over and every reader that was inside a section at the call has left
// it (quiesce.h); a reader still inside after a while leaves the memory to
// the retire list, so the writer never waits on it for long. The wait is
// the writer's (command thread's) cost only. ThreadSanitizer sees the
// happens-before edge of a reader's exit but not the fences that make an
// empty slot safe, so its runs suppress races reported against this one
// function (tests/tsan.supp).
#pragma once

__attribute__((noinline)) void grace_free(void *old, int us);
