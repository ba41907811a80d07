// The CPU wire as a pair of Unix datagram sockets: each side binds its own
// path and connects to the other's. A connected Unix datagram socket takes
// datagrams from its peer alone, but the kernel tells nothing of who that
// peer is (SO_PEERCRED gives uid -1 for datagram sockets), so the far
// path's owner is checked before connecting, in a directory where nobody
// else could have swapped it. Shared by the host programs and quarx-cp: it
// needs nothing but the C library.
#pragma once

#include <sys/types.h>
#include <sys/un.h>
#include <string>

#define HOST_UNIXGRAM_PREFIX "unixgram:"

// unixgram:/LOCAL/PATH,/REMOTE/PATH (absolute paths). what names the
// argument in err.
bool host_unixgram_parse(const std::string &spec, const char *what, sockaddr_un &local, sockaddr_un &remote,
                         std::string &err);

// A datagram socket bound at local, mode 0600 from the start, replacing a
// stale socket file (never another kind of file); buffers of 8 MiB, so a
// frame as large as the UDP wire carries passes. warn receives what the
// caller should print (a directory others may write). -1 with err.
int host_unixgram_bind(const sockaddr_un &local, std::string &err, std::string &warn);

// Connects fd to remote once its socket file is found to belong to
// expected, in a directory only root or expected may write (or a sticky
// one); then drops whatever others queued on fd before. false with err
// ("its socket belongs to uid 65534, not 0") when not connected.
bool host_unixgram_connect(int fd, const sockaddr_un &remote, uid_t expected, std::string &err);

// Forgets the peer: datagrams from the next one may be taken.
void host_unixgram_disconnect(int fd);
