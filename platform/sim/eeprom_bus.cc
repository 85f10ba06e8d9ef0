#include "platform/sim/eeprom_bus.h"

namespace platform::sim {
namespace {

// The EEPROM answers at 0x50; the camera's driver takes it as 0xA0.
constexpr unsigned kEepromAddress8 = 0xA0;
constexpr unsigned kEepromAddress7 = 0x50;

}  // namespace

void EepromBus::select(unsigned address) {
  selected_ = address == kEepromAddress8 || address == kEepromAddress7;
}

bool EepromBus::answers(uint8_t reg, int64_t size) const { return selected_ && reg < size; }

}  // namespace platform::sim
