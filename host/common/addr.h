// Numbers and numeric socket addresses from command lines; shared by the
// host programs and quarx-cp, so it needs nothing but the C library.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <string>

// Whole-string decimal in [lo, hi].
bool host_parse_int(const char *s, long lo, long hi, long &out);

// Numeric ADDRESS:PORT, IPv6 in brackets; no name resolution; or
// unix:/ABSOLUTE/PATH, a Unix stream socket's address. what names
// the argument in the message left in err ("controller", "UDP wire", ...).
bool host_parse_addr(const std::string &spec, const char *what, sockaddr_storage &out, socklen_t &len,
                     std::string &err);
