// The thread's own record (worker.h).
#include "runtime/worker.h"

// constinit makes the build reject any initialiser that needs run-time code; dropsLast.port starts
// at -1 because 0 is a real port.
constinit thread_local worker self __attribute__((tls_model("initial-exec"))) = {
    .reader = nullptr,
    .fenced = nullptr,
    .sharedDepth = 0,
    .noSlot = false,
    .ports = nullptr,
    .slots = nullptr,
    .drops = nullptr,
    .dropsLast = {nullptr, -1},
    .trace = nullptr,
    .traceFrame = nullptr,
    .traceRing = nullptr,
    .traceGen = -1,
    .traceDepth = 0,
};
