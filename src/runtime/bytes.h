// Big-endian field access in packet buffers. Callers check the bound first:
// these helpers read exactly the bytes they name and nothing else.
#pragma once

#include <cstdint>
#include <cstring>

inline uint32_t get8(const unsigned char *b, int off) { return b[off]; }

inline uint32_t get16(const unsigned char *b, int off) {
    return (uint32_t(b[off]) << 8) | b[off + 1];
}

inline uint32_t get32(const unsigned char *b, int off) {
    return (uint32_t(b[off]) << 24) | (uint32_t(b[off + 1]) << 16) |
           (uint32_t(b[off + 2]) << 8) | b[off + 3];
}

inline void put8(unsigned char *b, int off, uint32_t v) { b[off] = (unsigned char)v; }

inline void put16(unsigned char *b, int off, uint32_t v) {
    b[off] = (unsigned char)(v >> 8);
    b[off + 1] = (unsigned char)v;
}

inline void put32(unsigned char *b, int off, uint32_t v) {
    b[off] = (unsigned char)(v >> 24);
    b[off + 1] = (unsigned char)(v >> 16);
    b[off + 2] = (unsigned char)(v >> 8);
    b[off + 3] = (unsigned char)v;
}
