// The helper that connects the Unix datagram CPU wire (wirehelper.h).
#include "wirehelper.h"

#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstring>

#include "seccomp.h"
#include "unixgram.h"

namespace cp {

namespace {

// Parent's end of the request socket, set only once wire_helper_start succeeds;
// wire_helper_connect needs that call first.
int helperFd = -1;

// Runs in the forked child and never returns: each one-byte request triggers one connect attempt
// on fd, answered by "+" or by "-" and the reason.
[[noreturn]] void helper_loop(int fd, int req, const sockaddr_un &remote, uid_t expected) {
    // Of root it keeps only what reaching a socket of another owner takes.
    for (int c = 0; c <= 63; c++)
        if (c != CAP_DAC_OVERRIDE && c != CAP_DAC_READ_SEARCH && prctl(PR_CAPBSET_READ, c, 0, 0, 0) == 1)
            prctl(PR_CAPBSET_DROP, c, 0, 0, 0);
    // Pid 0 means the calling thread. Version 3 takes two structs of 32 capabilities each; both
    // kept bits are below 32, so data[1] stays zero.
    __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    data[0].effective = data[0].permitted = (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH);
    // Comes after the bounding set loop, because dropping from that set needs CAP_SETPCAP, which
    // this call gives up.
    if (syscall(SYS_capset, &hdr, data) != 0) _exit(1);
    prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
    std::string err;
    if (!host_seccomp(hostDeniedSyscalls, hostDeniedCount, false, err)) _exit(1);
    for (;;) {
        char c;
        ssize_t n = recv(req, &c, 1, 0);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) continue;
            _exit(0);  // quarx-cp is gone
        }
        std::string why;
        bool ok = host_unixgram_connect(fd, remote, expected, why);
        std::string reply = ok ? "+" : "-" + why;
        if (send(req, reply.data(), reply.size(), MSG_NOSIGNAL) < 0 && errno != EINTR) _exit(0);
    }
}

}  // namespace

bool wire_helper_start(int fd, const sockaddr_un &remote, uid_t expected, std::string &err) {
    int sv[2];
    // SOCK_SEQPACKET keeps message boundaries, so one recv takes one whole reply without a length
    // field.
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) {
        err = std::string("cannot start the CPU wire's helper: ") + strerror(errno);
        return false;
    }
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0) {
        err = std::string("cannot start the CPU wire's helper: ") + strerror(errno);
        return false;
    }
    if (pid == 0) {
        // The death signal only covers a parent that dies after this call; the getppid check
        // catches one that died earlier.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(0);
        signal(SIGINT, SIG_IGN);  // ends with quarx-cp, not before
        signal(SIGTERM, SIG_DFL);
        // Nothing of quarx-cp's but the wire and the request socket.
        for (int i = 3; i < 65536; i++)
            if (i != fd && i != sv[1]) close(i);
        helper_loop(fd, sv[1], remote, expected);
    }
    // With the parent's copy closed, recv in wire_helper_connect returns 0 once the helper exits,
    // instead of blocking.
    close(sv[1]);
    helperFd = sv[0];
    return true;
}

bool wire_helper_connect(std::string &why) {
    char c = 'c', buf[512];
    if (send(helperFd, &c, 1, MSG_NOSIGNAL) != 1) {
        why = std::string("the CPU wire's helper is gone: ") + strerror(errno);
        return false;
    }
    ssize_t n;
    do n = recv(helperFd, buf, sizeof(buf), 0);
    while (n < 0 && errno == EINTR);
    if (n <= 0) {
        why = std::string("the CPU wire's helper is gone: ") + (n < 0 ? strerror(errno) : "it exited");
        return false;
    }
    if (buf[0] == '+') return true;
    // Drops the leading "-": a 5-byte reply "-busy" leaves the 4 bytes "busy".
    why.assign(buf + 1, (size_t)n - 1);
    return false;
}

}  // namespace cp
