// What `update` leaves for the agent to read, as update keeps it: its run
// lock, its result log and its progress file, and the words taken from them
// and from its standard error for a report.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "agent/ddi.h"

namespace agent {

inline constexpr char kUpdateLock[] = "/tmp/upfw/lock";
inline constexpr char kResultLog[] = "/mnt/nand/upfw.log";
inline constexpr char kUpdateProgress[] = "/tmp/upfw/progress";
// How long `update -v`, `--show`, `--mark-good`, `--mark-bad` and the reboot
// command may take.
inline constexpr uint32_t kCommandTimeout_s = 120;

// Without trailing line ends, blanks and NULs.
std::string trimmed(std::string text);
// The last line of a program's standard error.
std::string last_line(const std::string& text);
// The message record of the result log at `path` (its second 256 bytes),
// without its line end; empty without one.
std::string result_message(const std::string& path);

Feedback feedback_of(std::string execution, std::string finished, std::vector<std::string> details,
                     uint32_t percent = 0, uint32_t of = 0);

}  // namespace agent
