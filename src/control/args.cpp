#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>

#include "control/commands.h"

int32_t arg_int(const char *tok) { return (int32_t)(uint32_t)strtol(tok, nullptr, 10); }

int64_t arg_long(const char *tok) { return strtoll(tok, nullptr, 10); }

void arg_ip4(const char *tok, uint32_t *out) {
    struct in_addr a;
    if (inet_pton(AF_INET, tok, &a) != 1) return;
    out[0] = ntohl(a.s_addr);
}

void arg_ip6(const char *tok, uint32_t *out) {
    struct in6_addr a;
    if (inet_pton(AF_INET6, tok, &a) != 1) return;
    for (int i = 0; i < 4; i++) {
        uint32_t w;
        memcpy(&w, a.s6_addr + 4 * i, 4);
        out[i] = ntohl(w);
    }
}

void arg_addr(const char *tok, uint32_t *out, int family) {
    if (family == 4) arg_ip4(tok, out);
    else arg_ip6(tok, out);
}

extern "C" QX_API void str2mac(unsigned char *mac, char *text) {
    unsigned char b[6];
    int n = sscanf(text, "%hhx:%hhx:%hhx:%hhx:%hhx:%hhx", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5]);
    // Bytes sscanf could not read keep their previous value.
    for (int i = 0; i < n && i < 6; i++) mac[i] = b[i];
}

extern "C" QX_API int mac2str(unsigned char *mac, char *text) {
    return snprintf(text, 128, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3],
                    mac[4], mac[5]);
}

static int hexval(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Reads one byte from a pair as sscanf("%hhx") would on the pair alone:
// a leading non-digit reads nothing (0), a single digit is its own value.
// Never looks past the terminating NUL.
static unsigned char hexpair(const char *p) {
    int hi = hexval(p[0]);
    if (hi < 0) return 0;
    int lo = p[1] ? hexval(p[1]) : -1;
    if (lo < 0) return (unsigned char)hi;
    return (unsigned char)(hi * 16 + lo);
}

extern "C" QX_API int str2key(char *text, unsigned char *key) {
    int n = 0;
    for (const char *p = text; *p != 0; p += 2) {
        key[n++] = hexpair(p);
        if (p[1] == 0) break;
    }
    return n;
}
