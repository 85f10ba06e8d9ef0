// The agent's log: each line to standard error and to state_dir/agent.log
// (root only), which is kept under a size bound by rotating it once to
// agent.log.1. A line repeated (a server that stays down) is written the
// 1st, 2nd, 4th, 8th… time only, with its count.
#pragma once

#include <cstdint>
#include <string>

namespace agent {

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
