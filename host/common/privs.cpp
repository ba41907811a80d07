/*
 * Reads the process's effective capabilities from the kernel and names those a caller needs but
 * lacks, for use in an error message.
 */
#include "privs.h"

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

static const char *cap_name(int cap) {
    switch (cap) {
        case CAP_SETGID: return "CAP_SETGID";
        case CAP_SETUID: return "CAP_SETUID";
        case CAP_SETPCAP: return "CAP_SETPCAP";
        case CAP_NET_ADMIN: return "CAP_NET_ADMIN";
        case CAP_NET_RAW: return "CAP_NET_RAW";
        case CAP_SYS_ADMIN: return "CAP_SYS_ADMIN";
        default: return "a capability";
    }
}

std::string privs_missing(const int *caps, int n) {
    __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (syscall(SYS_capget, &hdr, data) != 0) return "";  // let the operations themselves fail
    std::string missing;
    // Each data word holds 32 capabilities: number 12 is bit 12 of word 0, number 38 bit 6 of word
    // 1.
    for (int i = 0; i < n; i++)
        if (!(data[caps[i] / 32].effective & (1u << (caps[i] % 32))))
            missing += std::string(missing.empty() ? "" : ", ") + cap_name(caps[i]);
    return missing;
}
