// What quarx-cp keeps of root once set up: CAP_NET_ADMIN. It parses what
// the data plane and netlink send it, so a fault there should find no
// files of root's to write, no programs to start and no other process to
// trace.
#include "sandbox.h"

#include <grp.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

#include "seccomp.h"

namespace cp {

namespace {
const uid_t kUid = 1;
const gid_t kGid = 1;
}  // namespace

bool sandbox_enter(std::string &err) {
    // The bounding set first: shrinking it needs CAP_SETPCAP, which goes
    // with the change of user.
    for (int c = 0; c <= 63; c++) {
        if (c == CAP_NET_ADMIN || prctl(PR_CAPBSET_READ, c, 0, 0, 0) != 1) continue;
        if (prctl(PR_CAPBSET_DROP, c, 0, 0, 0) != 0) {
            err = "cannot drop capability " + std::to_string(c) + " from the bounding set: " + strerror(errno);
            return false;
        }
    }
    if (prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) != 0 || setgroups(0, nullptr) != 0 || setresgid(kGid, kGid, kGid) != 0 ||
        setresuid(kUid, kUid, kUid) != 0) {
        err = std::string("cannot switch to uid/gid 1: ") + strerror(errno);
        return false;
    }
    prctl(PR_SET_KEEPCAPS, 0, 0, 0, 0);
    prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
    __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    data[0].effective = data[0].permitted = 1u << CAP_NET_ADMIN;
    if (syscall(SYS_capset, &hdr, data) != 0) {
        err = std::string("cannot keep CAP_NET_ADMIN: ") + strerror(errno);
        return false;
    }
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
        err = std::string("cannot set no_new_privs: ") + strerror(errno);
        return false;
    }
    return host_seccomp(hostDeniedSyscalls, hostDeniedCount, false, err);
}

}  // namespace cp
