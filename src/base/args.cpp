// Argument readers shared by the command handlers, and the exported text
// helpers with the same effect.
#include <arpa/inet.h>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/args.h"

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
    // sscanf stops at the text's end and stores only what it read, so
    // bytes it could not read keep their previous value.
    sscanf(text, "%hhx:%hhx:%hhx:%hhx:%hhx:%hhx", &mac[0], &mac[1], &mac[2], &mac[3], &mac[4], &mac[5]);
}

extern "C" QX_API int mac2str(unsigned char *mac, char *text) {
    return snprintf(text, 128, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
}

// Each pair of characters is read as one byte with "%hhx", as if the pair
// stood alone: sscanf is given a copy of the pair, so it can never run on
// into the following digits or past the end of the text. A last single
// digit is a byte of its own. A pair that does not read leaves its byte as
// it was (the handlers' scratch records are zeroed) and still counts.
int arg_key(const char *tok, unsigned char *out, int cap) {
    int n = 0;
    for (const char *p = tok; *p != 0 && n < cap; p += 2) {
        char pair[3] = {p[0], p[1], 0};
        unsigned char b;
        if (sscanf(pair, "%hhx", &b) == 1) out[n] = b;
        n++;
        if (p[1] == 0) break;
    }
    return n;
}

extern "C" QX_API int str2key(char *text, unsigned char *key) { return arg_key(text, key, INT_MAX); }
