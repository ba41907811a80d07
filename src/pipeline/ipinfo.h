// What the IPv4/IPv6 step learns about a packet once, for every later step.
#pragma once

#include "quarx.h"

struct ip4Info {
    int ip;          // offset of the IP header in packetBuf
    int l4;          // transport offset
    int proto;       // IP protocol
    int frag;        // non-zero for a fragment
    int later;       // non-zero for a fragment other than the first: the
                     // bytes at l4 are data, not a transport header
    int len;         // IP total length
    int bytes;       // byte count B: frame start to the end of the IP packet
    int keyFull;     // non-zero once every field of key is filled; before,
                     // only addresses, protocol and ports are
    acl4_entry key;  // the packet key of the list steps
};

struct ip6Info {
    int ip;
    int l4;
    int proto;  // next header, or the fragment header's next header
    int frag;
    int later;
    int len;  // payload length + 40
    int bytes;
    int keyFull;
    acl6_entry key;
};
