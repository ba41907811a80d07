// Who is at the other end of the control channel. The channel carries the
// whole forwarding state and the CPU port's frames, so each side checks the
// user its peer runs as before a byte of the greeting or of the state goes
// out. Shared by the host programs and quarx-cp: it needs nothing but the
// C library.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <string>

// Where the channel lives by default when it is a Unix socket: a directory
// only root can write, so nobody else can put a socket there first.
#define HOST_RUN_DIR "/run/quarx"

// Opens the socket tables the TCP lookups read, in the current network
// namespace (call it before moving to another one); otherwise the first
// lookup opens them.
void host_peer_prepare();

// The uid the socket at the other end of fd belongs to. A Unix socket
// tells it itself (SO_PEERCRED, as the peer was when it connected or
// listened); for TCP the peer's socket is looked up among this machine's
// sockets: the listening one when peerListens (we connected) and it is
// still open, else the peer's connected one (its listener's owner until
// accepted, then the accepting process's). false when the peer is not a
// local socket (a remote controller), with the reason in why.
bool host_peer_uid(int fd, bool peerListens, uid_t &uid, std::string &why);

// The owner of the UDP socket bound at addr on this machine; false when
// no local socket is bound there.
bool host_udp_owner(const sockaddr_storage &addr, uid_t &uid);

// True for 127.0.0.0/8, ::1 and IPv4-mapped loopback.
bool host_addr_loopback(const sockaddr_storage &a);

// Checks the peer of a connected channel socket against the expected uid.
// Returns true when it may be spoken to; otherwise err says why ("its
// socket belongs to uid 65534, not 0"). A TCP peer that is no local socket
// is let through only when it is not on a loopback address (a remote
// controller has no uid here): unknown then says so.
bool host_peer_ok(int fd, bool peerListens, uid_t expected, std::string &err, bool &unknown);

// Opens a listening stream socket for spec (ADDRESS:PORT or unix:PATH).
// A Unix socket replaces a stale socket file at the path (never any other
// kind of file), is created mode 0600, and its directory is made (0755) if
// missing; warn receives what the caller should print (a directory others
// may write, a TCP address). -1 with err on failure.
int host_listen(const std::string &spec, const char *what, std::string &err, std::string &warn);

// The text of the warning a TCP channel address deserves.
std::string host_tcp_warning(const std::string &spec);
