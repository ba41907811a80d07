#include "wire.h"

namespace cp {

puntVerdict punt_check(const uint8_t *buf, size_t len, int &port) {
    if (len < kPortHeader + kEthHeader) return PUNT_SHORT;
    uint32_t p = (uint32_t)buf[0] << 24 | (uint32_t)buf[1] << 16 | (uint32_t)buf[2] << 8 | buf[3];
    // Sampled copies of routed packets carry the port with the top bit
    // set; they are no traffic for the kernel.
    if (p & 0x80000000u) return PUNT_SAMPLE;
    port = (int)p;
    return PUNT_OK;
}

bool nd_restore_hoplimit(uint8_t *eth, size_t len) {
    const size_t ip = kEthHeader, icmp = ip + 40;
    if (len < icmp + 1) return false;
    if (eth[12] != 0x86 || eth[13] != 0xdd || (eth[ip] >> 4) != 6) return false;
    if (eth[ip + 6] != 58 || eth[icmp] < 133 || eth[icmp] > 137) return false;
    // The hop limit is in neither the IPv6 header's nor ICMPv6's checksum.
    if (eth[ip + 7] != 254) return false;
    eth[ip + 7] = 255;
    return true;
}

void punt_header(uint8_t *buf, int port) {
    uint32_t p = (uint32_t)port;
    buf[0] = (uint8_t)(p >> 24);
    buf[1] = (uint8_t)(p >> 16);
    buf[2] = (uint8_t)(p >> 8);
    buf[3] = (uint8_t)p;
}

}  // namespace cp
