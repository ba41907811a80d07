// What the console socket and the metrics endpoint share: a listening
// socket served one connection at a time on a thread of its own.
#pragma once

#include <cstddef>

// Sends all n bytes (no SIGPIPE; fd may also be a file or pipe); false once
// the peer is gone or stalled past the socket's send timeout.
bool host_send_all(int fd, const char *p, size_t n);
// Accepts connections on listenFd for ever, calling serve for each one and
// closing it afterwards, on a new detached thread.
void host_serve_start(int listenFd, void (*serve)(int fd));
