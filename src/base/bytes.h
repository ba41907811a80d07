// Big-endian field access in packet buffers. Callers check the bound first:
// these helpers read exactly the bytes they name and nothing else.
//
// Each access is one unaligned load or store and a byte swap (memcpy of a
// fixed size compiles to a single move; packet fields sit at any offset).
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

// Network order from and to the host's: a swap on little-endian hosts.
inline uint16_t be_swap16(uint16_t v) {
    if constexpr (std::endian::native == std::endian::little) return __builtin_bswap16(v);
    return v;
}

inline uint32_t be_swap32(uint32_t v) {
    if constexpr (std::endian::native == std::endian::little) return __builtin_bswap32(v);
    return v;
}

inline uint32_t get8(const unsigned char *b, int off) { return b[off]; }

inline uint32_t get16(const unsigned char *b, int off) {
    uint16_t v;
    memcpy(&v, b + off, 2);
    return be_swap16(v);
}

inline uint32_t get32(const unsigned char *b, int off) {
    uint32_t v;
    memcpy(&v, b + off, 4);
    return be_swap32(v);
}

inline void put8(unsigned char *b, int off, uint32_t v) { b[off] = (unsigned char)v; }

inline void put16(unsigned char *b, int off, uint32_t v) {
    uint16_t w = be_swap16((uint16_t)v);
    memcpy(b + off, &w, 2);
}

inline void put32(unsigned char *b, int off, uint32_t v) {
    uint32_t w = be_swap32(v);
    memcpy(b + off, &w, 4);
}
