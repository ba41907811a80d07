// The system call filter the host programs and quarx-cp install on
// themselves once they are set up. It needs nothing but the C library.
#pragma once

#include <string>

// The calls a data plane or its controller never makes once running:
// starting programs, tracing or writing other processes, mounting, loading
// kernel code, changing namespaces.
extern const int hostDeniedSyscalls[];
extern const int hostDeniedCount;

// Installs a filter that kills the process on any system call made
// through another architecture's entry (on x86-64 also the x32 numbers),
// where this filter's numbers mean nothing, and refuses the n calls in
// denied with EPERM. allThreads: on every thread of the process, not only
// the calling one and those it starts later. Needs no_new_privs or
// CAP_SYS_ADMIN. false with err on failure.
bool host_seccomp(const int *denied, int n, bool allThreads, std::string &err);
