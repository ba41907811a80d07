// quarx-cp's own confinement, once its sockets, namespace and TAPs exist.
#pragma once

#include <string>

namespace cp {

// Drops to uid/gid 1 with CAP_NET_ADMIN alone (TAPs re-created, their
// addresses, MTU and sysctls set), nothing inheritable or ambient, a
// bounding set of CAP_NET_ADMIN, no_new_privs, and the host programs'
// system call filter. false with err when a step fails; the process is
// then in no state to go on.
bool sandbox_enter(std::string &err);

}  // namespace cp
