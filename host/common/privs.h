// Which capabilities the process lacks; shared by the hosts and quarx-cp,
// which check what they need before they touch anything.
#pragma once

#include <string>

// The names ("CAP_NET_ADMIN, CAP_SETUID") of those of caps[0..n-1] that
// are not in the effective set; empty when all are.
std::string privs_missing(const int *caps, int n);
