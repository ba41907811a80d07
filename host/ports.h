// The ports of quarx-host: Linux interfaces (AF_PACKET), UDP wires and TAP
// devices. One packet thread per port receives in batches straight into
// packet buffers (frame at offset 512) and hands each frame to the library.
#pragma once

#include <netinet/in.h>
#include <string>

enum portKind { PORT_PACKET, PORT_UDP, PORT_TAP };

struct hostPort {
    portKind kind;
    std::string spec;        // as given on the command line
    std::string ifname;      // Linux interface (packet, tap)
    int ifindex = 0;
    int rxfd = -1;           // receive socket / tap fd
    int txfd = -1;           // transmit socket / tap fd
    sockaddr_storage local{};
    sockaddr_storage remote{};
    socklen_t addrlen = 0;
    int mtu = 1500;
    // Our own counters for ports the kernel keeps none for (UDP wires).
    long rxFrames = 0, txFrames = 0, rxBytes = 0, txBytes = 0, txErrors = 0, rxErrors = 0;
};

extern hostPort hostPorts[128];
extern int hostPortCount;

// Parse a port argument; on error fills err and returns false.
bool port_parse(const std::string &arg, hostPort &p, std::string &err);
// Open the port's sockets; on error fills err and returns false.
bool port_open(hostPort &p, std::string &err);
// Transmit one frame (never blocks for long; a full queue drops).
void port_send(hostPort &p, const unsigned char *frame, int len);
// Body of a packet thread.
void port_rxloop(int index);

int port_state(hostPort &p);
void port_setstate(hostPort &p, int state);
void port_setmtu(hostPort &p, int mtu);
void port_xcvrs(hostPort &p, char *buf, const char *prefix, int *len);
void port_stats(hostPort &p, char *buf, const char *prefix, int *len);
