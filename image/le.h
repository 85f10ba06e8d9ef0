// Little-endian 32-bit words of the on-flash formats (image header, boot
// environment), assembled byte by byte so a big-endian host reads the same.
#pragma once

#include <cstdint>

namespace image {

// Compilers turn these into one load or store where the host allows it.
inline uint32_t load_le32(const uint8_t* bytes) {
  return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
         static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

inline void store_le32(uint8_t* bytes, uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
}

}  // namespace image
