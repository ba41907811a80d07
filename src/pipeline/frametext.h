// Hexadecimal digit pairs to bytes, as the controller writes whole frames:
// each pair is one byte; a pair cut short by the end of the text is the
// value of its single digit; a pair that does not start with a hex digit
// is 0. Unlike arg_key (a plain "%hhx" per pair), a pair led by a sign or
// a blank-like character ("-1", "+f", a tab) never reads as a number here.
// Never writes more than max bytes.
#pragma once

inline int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decodes text into out; returns the number of bytes written.
inline int hex_bytes(const char *text, unsigned char *out, int max) {
    int n = 0;
    for (const char *p = text; *p != 0 && n < max; p += 2) {
        int hi = hex_digit(p[0]);
        int lo = p[1] != 0 ? hex_digit(p[1]) : -1;
        if (hi < 0) out[n++] = 0;
        else if (lo < 0) out[n++] = (unsigned char)hi;
        else out[n++] = (unsigned char)(hi * 16 + lo);
        if (p[1] == 0) break;
    }
    return n;
}
