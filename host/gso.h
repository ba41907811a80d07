// Segmentation offload: super-frames (TSO/GSO) that the kernel hands us
// are processed by the library as one frame and leave either with fresh
// segmentation metadata for the kernel or cut into segments here.
#pragma once

#include <cstdint>

#include "ports.h"

// What the host knows about the super-frame being processed. The library
// only ever adds or removes headers in front of the IP header and leaves
// the tail alone, so the inner IP and transport headers are found again at
// transmit by their distance from the frame's end.
struct rxOffload {
    bool active = false;
    uint8_t gsoType = 0;  // VNET_GSO_TCPV4, VNET_GSO_TCPV6 or VNET_GSO_UDP_L4
    uint8_t ecn = 0;      // VNET_GSO_ECN or 0
    uint16_t mss = 0;     // payload bytes per segment
    int l3FromEnd = 0;    // frame length minus the inner IP header's offset
    int l4FromEnd = 0;    // the same for the transport header
    uint32_t ports = 0;   // transport ports as received
};

// Complete a checksum the kernel left to offload (the field holds the
// pseudo-header sum). shift: bytes inserted in front since the kernel
// wrote the metadata (a restored VLAN tag). False: the metadata points
// outside the frame.
bool csum_finish(unsigned char *frame, int len, const virtio_net_hdr &vh, int shift);

// Read the offload metadata of a received super-frame into o. False: a
// kind we do not forward (counted as an offload drop).
bool gso_rx(const unsigned char *frame, int len, const virtio_net_hdr &vh, int shift, rxOffload &o);

// Length of the longest frame the super-frame o describes is cut into:
// what the port's MTU must hold, as it must hold an ordinary frame.
int gso_seg_len(const unsigned char *frame, int len, const rxOffload &o);

enum txForm {
    TX_AS_IS,       // not the super-frame (or nothing to segment): send unchanged
    TX_KERNEL_GSO,  // Ethernet and tags, then the IP header: the kernel segments (vh filled)
    TX_SOFTWARE     // inside a tunnel, label stack or PPPoE: segment here
};

// How a frame sent while o is active must leave. l3, l4: offsets of the
// inner headers in this frame (for TX_SOFTWARE).
txForm gso_tx(const unsigned char *frame, int len, const rxOffload &o, virtio_net_hdr &vh, int &l3, int &l4);

// Number of segments of a TX_SOFTWARE frame and the length of the longest.
int gso_segments(const unsigned char *frame, int len, int l4, const rxOffload &o, int &maxLen);

// Write segment i of the frame into out (room for maxLen bytes), with
// every length and checksum of the outer and inner headers made right for
// it; returns its length.
int gso_segment(const unsigned char *frame, int len, int l3, int l4, const rxOffload &o, int i, unsigned char *out);
