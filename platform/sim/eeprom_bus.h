// The I2C bus of the identity EEPROM: the host file's bytes are the chip's
// contents, and the chip answers only at its own address.
#pragma once

#include <cstdint>

namespace platform::sim {

class EepromBus {
 public:
  // I2C_SLAVE: any address is taken; only the EEPROM's answers.
  void select(unsigned address);
  // Whether the chip acknowledges a read of register `reg` from a bus file
  // of `size` bytes: only inside its bytes, and only when selected.
  bool answers(uint8_t reg, int64_t size) const;

 private:
  bool selected_ = false;
};

}  // namespace platform::sim
