// mkcamera's command line: what the camera to build looks like, checked whole
// before anything is written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "bootcfg/part_table.h"

namespace mkcamera {

using bootcfg::kPartitionCount;

constexpr uint64_t kKiB = 1024;
constexpr uint64_t kMiB = 1024 * kKiB;

// The simulated flash: NAND everywhere, NOR for the environment on request.
constexpr uint32_t kNandEraseSize = 131072;
constexpr uint32_t kNorEraseSize = 65536;

extern const char kHelp[];

enum class EnvMode { kDefault, kEmpty, kCorrupt, kCorrupt0, kCorrupt1, kNone };
enum class Eeprom { kChip, kSilent, kAbsent };

struct EnvEdit {
  bool set;
  std::string name;
  std::string value;
};

struct Options {
  std::string root;
  // Boot the camera at root instead of making one (--boot).
  bool boot = false;
  // Print what its boot loader would take and start, changing nothing (--show-boot).
  bool show_boot = false;
  bool force = false;
  int slot = 1;
  uint64_t sizes[kPartitionCount];
  bool size_given[kPartitionCount] = {};
  std::set<uint64_t> bad[kPartitionCount];
  bool nor_env = false;
  EnvMode env = EnvMode::kDefault;
  std::optional<std::pair<uint8_t, uint8_t>> flags;
  std::vector<EnvEdit> edits;
  Eeprom eeprom = Eeprom::kChip;
  std::optional<std::string> chipinfo;
  std::optional<std::string> sensor;
  std::optional<std::string> codec;
  std::optional<std::string> keyring;  // the file's bytes, copied as they are
  std::optional<uint32_t> security_version;
};

// Thrown for bad input; main prints it with the help hint.
struct BadInput {
  std::string message;
};

[[noreturn]] void bad(const std::string& message);

// Whether partition `index` is NOR flash on this camera.
bool is_nor(const Options& options, size_t index);

// The options of the command line, checked; *help set means print kHelp and
// nothing else. Throws BadInput.
Options parse_options(int argc, char** argv, bool* help);

}  // namespace mkcamera
