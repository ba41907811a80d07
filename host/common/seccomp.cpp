// A classic-BPF seccomp filter: architecture first, then a deny list.
#include "seccomp.h"

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <vector>

const int hostDeniedSyscalls[] = {
    SYS_execve,     SYS_execveat,    SYS_ptrace,       SYS_process_vm_writev, SYS_mount, SYS_umount2, SYS_pivot_root,
    SYS_kexec_load, SYS_init_module, SYS_finit_module, SYS_delete_module,     SYS_setns, SYS_unshare};
const int hostDeniedCount = (int)(sizeof(hostDeniedSyscalls) / sizeof(hostDeniedSyscalls[0]));

bool host_seccomp(const int *denied, int n, bool allThreads, std::string &err) {
#if defined(__x86_64__)
    const uint32_t arch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
    const uint32_t arch = AUDIT_ARCH_AARCH64;
#else
    err = "no system call filter for this architecture";
    return false;
#endif
    std::vector<sock_filter> f;
    // A call through the i386 entry (int 0x80) carries its own numbering:
    // execve there is 11, which the list below would never see.
    f.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)));
    f.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, arch, 1, 0));
    f.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS));
    f.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
#if defined(__x86_64__)
    // x32 shares the x86-64 architecture value and sets bit 30 of the number.
    f.push_back(BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, 0x40000000u, 0, 1));
    f.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS));
#endif
    for (int i = 0; i < n; i++) {
        // Match: fall through to the refusal; otherwise skip it.
        f.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, (uint32_t)denied[i], 0, 1));
        f.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA)));
    }
    f.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    sock_fprog prog{(unsigned short)f.size(), f.data()};
    if (syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, allThreads ? SECCOMP_FILTER_FLAG_TSYNC : 0, &prog) != 0) {
        err = std::string("cannot install the system call filter: ") + strerror(errno);
        return false;
    }
    return true;
}
