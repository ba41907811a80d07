// Frames on the CPU port: a 4-byte big-endian port number in front of an
// Ethernet frame, in both directions.
#pragma once

#include <cstddef>
#include <cstdint>

namespace cp {

constexpr size_t kPortHeader = 4;
constexpr size_t kEthHeader = 14;

enum puntVerdict { PUNT_OK, PUNT_SHORT, PUNT_SAMPLE };

// Checks a frame received from the data plane; on PUNT_OK port is set and
// the Ethernet frame is buf + kPortHeader, len - kPortHeader bytes.
puntVerdict punt_check(const uint8_t *buf, size_t len, int &port);
// Writes the header for a frame that goes out of `port` into buf[0..3].
void punt_header(uint8_t *buf, int port);

}  // namespace cp
