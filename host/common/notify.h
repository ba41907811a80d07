// The readiness protocol of systemd's Type=notify services, spoken
// directly: one datagram to the socket $NOTIFY_SOCKET names.
#pragma once

#include <string>

// Connects to the socket now, while the program may still reach it (before
// it drops its privileges); later messages use that connection.
void notify_prepare();
// Sends state ("READY=1", "STATUS=...", "STOPPING=1"); nothing happens
// when systemd did not ask for it.
void notify_systemd(const std::string &state);
// The same with a file descriptor attached ("FDSTORE=1\nFDNAME=..."); false
// when it could not be sent.
bool notify_systemd_fd(const std::string &state, int fd);
