// The traces a simulated camera leaves in its root: R/shell.log (every shell
// command and pause, one a line) and R/flash.log (every flash-changing
// operation, one a line, numbered by their order).
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace platform::sim {

class Trace {
 public:
  explicit Trace(std::string root) : root_(std::move(root)) {}

  void shell(const std::string& line);
  // "OP PATH 0xSTART 0xLENGTH", PATH as the tool names the device.
  void flash(const char* op, const std::string& path, uint32_t start, uint32_t length);
  // The flash lines written so far.
  uint64_t flash_operations() const { return flash_operations_; }

 private:
  void append_line(const char* relative, const std::string& line);

  std::string root_;
  uint64_t flash_operations_ = 0;
};

}  // namespace platform::sim
