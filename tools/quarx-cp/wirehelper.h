// Connecting the Unix datagram CPU wire to each new data plane. The data
// plane's socket is root's and mode 0600, and quarx-cp gives up root once
// set up, so a small process forked before that keeps what connect() needs
// and does nothing else: on each request it checks the far path's owner and
// connects the shared socket (unixgram.h).
#pragma once

#include <sys/types.h>
#include <sys/un.h>
#include <string>

namespace cp {

// Forks the helper for the wire socket fd and its far end remote; false
// with err when it cannot be started.
bool wire_helper_start(int fd, const sockaddr_un &remote, uid_t expected, std::string &err);
// Asks it to check and connect; false with the reason in why.
bool wire_helper_connect(std::string &why);

}  // namespace cp
