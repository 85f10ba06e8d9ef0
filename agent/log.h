// The agent's log: each line to standard error and to state_dir/agent.log
// (root only), which is kept under a size bound by rotating it once to
// agent.log.1. A line repeated (a server that stays down) is written the
// 1st, 2nd, 4th, 8th… time only, with its count. Control bytes are
// written as \xNN: one call, one line, whatever a server sent.
#pragma once

#include <cstdint>
#include <string>

namespace agent {

// `text` with every control byte and backslash written as \xNN: what a
// server sent, safe to put into a line of the log or a message.
std::string printable(const std::string& text);

class Log {
 public:
  // `path` empty: standard error only.
  explicit Log(std::string path, uint64_t limit = 256 * 1024);
  void line(const std::string& text);

 private:
  std::string path_;
  uint64_t limit_;
  std::string last_;
  uint64_t repeats_ = 0;
};

}  // namespace agent
