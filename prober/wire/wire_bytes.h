// What the per-family wire files share: the ones-complement sum of the
// Internet checksum in its parts, and big-endian stores.  Inside the wire
// layer only.
#ifndef KOVRIN_PROBER_WIRE_WIRE_BYTES_H_
#define KOVRIN_PROBER_WIRE_WIRE_BYTES_H_

#include <cstdint>
#include <cstring>

namespace kovrin::wire_bytes {

// Ones-complement partial sum of 16-bit words in memory order.  Eight bytes
// are taken at a time as two 32-bit halves: 2^16 = 1 modulo 0xFFFF, so the
// folded result equals the word-by-word sum.
inline uint64_t checksum_add(uint64_t sum, const uint8_t* data, int length) {
  while (length >= 8) {
    uint64_t w;
    std::memcpy(&w, data, 8);
    sum += (w & 0xFFFFFFFFu) + (w >> 32);
    data += 8;
    length -= 8;
  }
  while (length >= 2) {
    uint16_t w;
    std::memcpy(&w, data, 2);
    sum += w;
    data += 2;
    length -= 2;
  }
  if (length == 1) {
    // The left-over byte comes first in memory, the other byte is zero.
    const uint8_t last[2] = {data[0], 0};
    uint16_t w;
    std::memcpy(&w, last, 2);
    sum += w;
  }
  return sum;
}

inline uint16_t checksum_finish(uint64_t sum) {
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum & 0xFFFF);
}

// Stores a checksum at p; 0 goes on the wire as 0xFFFF, its other form.
inline void store_checksum(uint8_t* p, uint16_t sum) {
  if (sum == 0) sum = 0xFFFF;
  std::memcpy(p, &sum, 2);
}

inline void put_be16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

inline void put_be32(uint8_t* p, uint32_t v) {
  put_be16(p, v >> 16);
  put_be16(p + 2, v & 0xFFFF);
}

inline uint32_t read_be32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}

}  // namespace kovrin::wire_bytes

#endif  // KOVRIN_PROBER_WIRE_WIRE_BYTES_H_
