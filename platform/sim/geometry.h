// Geometry files: what kind of flash a simulated MTD device is.
#pragma once

#include <cstdint>
#include <set>
#include <string>

namespace platform::sim {

// What a geometry file says about a flash device.
struct Geometry {
  uint8_t type = 0;
  uint32_t erasesize = 0;
  uint32_t writesize = 0;
  uint32_t oobsize = 0;
  uint32_t subpagesize = 0;  // smallest NAND write
  std::set<uint32_t> bad;    // erase-block indices reported bad (NAND only)
};

// Parses the text of a geometry file. On failure returns false and sets
// *error to a message naming `name` (without a final newline).
bool parse_geometry(const std::string& text, const std::string& name, Geometry* geometry,
                    std::string* error);

}  // namespace platform::sim
