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

void punt_header(uint8_t *buf, int port) {
    uint32_t p = (uint32_t)port;
    buf[0] = (uint8_t)(p >> 24);
    buf[1] = (uint8_t)(p >> 16);
    buf[2] = (uint8_t)(p >> 8);
    buf[3] = (uint8_t)p;
}

}  // namespace cp
