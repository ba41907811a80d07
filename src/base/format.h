// Text forms shared by the counter lines and the console tables.
#pragma once

#include <arpa/inet.h>
#include <cstdint>
#include <cstdio>

#include "base/atomics.h"
#include "quarx.h"

// Packet threads bump counters while we print them: a relaxed load keeps
// each value whole, and "%li" wants a long.
inline long cnt_get(int64_t &x) { return static_cast<long>(ld_rlx(x)); }

struct addrText {
    char s[INET6_ADDRSTRLEN];
};

// Records keep addresses as host-order words; inet_ntop wants network order.
inline addrText addr_text(uint32_t a) {
    addrText t;
    uint32_t n = htonl(a);
    inet_ntop(AF_INET, &n, t.s, sizeof(t.s));
    return t;
}

inline addrText addr_text(const uint32_t *a) {
    addrText t;
    uint32_t n[4] = {htonl(a[0]), htonl(a[1]), htonl(a[2]), htonl(a[3])};
    inet_ntop(AF_INET6, n, t.s, sizeof(t.s));
    return t;
}

struct macText {
    char s[18];
};

inline macText mac_text(const unsigned char *m) {
    macText t;
    snprintf(t.s, sizeof(t.s), "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
    return t;
}

// A bridge key holds the MAC as two words: mac[0] is bytes 2-5, mac[1] has
// bytes 0-1 in its low half.
inline macText bridge_mac(const bridge_entry *b) {
    uint32_t a = b->mac[0], w = b->mac[1];
    unsigned char m[6] = {(unsigned char)(w >> 8),  (unsigned char)w,        (unsigned char)(a >> 24),
                          (unsigned char)(a >> 16), (unsigned char)(a >> 8), (unsigned char)a};
    return mac_text(m);
}
