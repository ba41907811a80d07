// The system call filter, exercised in child processes: refused calls fail
// with EPERM, calls through the i386 entry and x32 numbers kill.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>

#include "seccomp.h"

namespace {

// Runs body in a filtered child; returns its wait status.
int filtered(void (*body)()) {
    pid_t pid = fork();
    if (pid == 0) {
        std::string err;
        if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
            !host_seccomp(hostDeniedSyscalls, hostDeniedCount, false, err))
            _exit(100);
        body();
        _exit(0);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    return st;
}

bool killed_by_sigsys(int st) { return WIFSIGNALED(st) && WTERMSIG(st) == SIGSYS; }

#if defined(__x86_64__)
// execve("/bin/true") through the i386 entry: its arguments must be 32-bit
// pointers, so they live in memory below 4 GiB. Unfiltered, this runs
// /bin/true and the child ends with status 0.
void i386_execve() {
    auto *low = static_cast<char *>(
        mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0));
    if (low == MAP_FAILED) _exit(101);
    strcpy(low, "/bin/true");
    uint32_t *argv = reinterpret_cast<uint32_t *>(low + 64);
    argv[0] = (uint32_t)(uintptr_t)low;
    argv[1] = 0;
    long r;
    asm volatile("int $0x80"
                 : "=a"(r)
                 : "a"(11L), "b"((long)(uintptr_t)low), "c"((long)(uintptr_t)argv), "d"(0L)
                 : "memory");
    _exit(102);
}

void x32_getpid() {
    syscall(0x40000000L | SYS_getpid);
    _exit(103);
}
#endif

void native_execve() {
    char *argv[] = {const_cast<char *>("/bin/true"), nullptr};
    execve("/bin/true", argv, nullptr);
    _exit(errno == EPERM ? 3 : 104);
}

void ordinary_calls() {
    int fds[2];
    if (pipe(fds) != 0 || write(fds[1], "x", 1) != 1 || getpid() <= 0) _exit(105);
}

}  // namespace

TEST(Seccomp, RefusedCallsFailWithEperm) {
    int st = filtered(native_execve);
    ASSERT_TRUE(WIFEXITED(st)) << st;
    EXPECT_EQ(WEXITSTATUS(st), 3);
    st = filtered(ordinary_calls);
    ASSERT_TRUE(WIFEXITED(st)) << st;
    EXPECT_EQ(WEXITSTATUS(st), 0);
}

#if defined(__x86_64__)
TEST(Seccomp, OtherArchitecturesKill) {
    // Unfiltered, both end normally (the first runs /bin/true).
    EXPECT_TRUE(killed_by_sigsys(filtered(i386_execve)));
    EXPECT_TRUE(killed_by_sigsys(filtered(x32_getpid)));
}
#endif
