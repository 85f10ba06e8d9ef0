// The companion programs' one way of ending: "TOOL: message" on stderr and a
// status a script can tell apart.
#pragma once

#include <cstdio>
#include <string>

namespace tools {

inline constexpr int kExitOk = 0;
inline constexpr int kExitWriteFailed = 1;  // or, for a check, the check failed
inline constexpr int kExitBadInput = 2;     // nothing was written

// "TOOL: message"; returns kExitWriteFailed.
inline int report_failure(const char* tool, const std::string& message) {
  std::fprintf(stderr, "%s: %s\n", tool, message.c_str());
  return kExitWriteFailed;
}

// A command line that cannot be used: the message and the pointer to the help.
inline int report_bad_input(const char* tool, const std::string& message) {
  std::fprintf(stderr, "%s: %s\nTry '%s --help'.\n", tool, message.c_str(), tool);
  return kExitBadInput;
}

// An input file that cannot be used, when the command line itself was fine:
// no pointer to the help, which would not help.
inline int report_bad_file(const char* tool, const std::string& message) {
  std::fprintf(stderr, "%s: %s\n", tool, message.c_str());
  return kExitBadInput;
}

}  // namespace tools
