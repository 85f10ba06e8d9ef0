// The bytes of every file of a simulated camera, made from the options alone:
// no file is touched here, so bad input found while building them (an
// environment too large) still leaves the disk as it was.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tools/mkcamera/options.h"

namespace mkcamera {

using Variables = std::vector<std::pair<std::string, std::string>>;

// The environment's entries in order: --env's list with the edits applied.
Variables environment_variables(const Options& options);

// One environment copy: CRC word, flag byte, then the entries, zero-filled.
// Throws BadInput when the entries do not fit.
std::vector<uint8_t> environment_copy(const Variables& vars, uint8_t flag, bool corrupt);

// The copies for env1 and env2; both empty with --env none.
struct EnvCopies {
  std::vector<uint8_t> copy[2];
};
EnvCopies environment_copies(const Options& options);

std::string geometry_text(const Options& options, size_t index);
std::string proc_mtd_text(const Options& options);
std::string cmdline_text(int slot);

// The identity EEPROM's bytes (empty for a silent bus).
std::vector<uint8_t> eeprom_bytes(const Options& options);

}  // namespace mkcamera
