/*
 * Emulates the few shell commands the tool sends, matched on exact word lists. A configured status
 * stops any command by its first word, reboot only sets restart, and rm -f and chmod act under the
 * root. cat /proc/mtd, with an optional grep, filters the root's table, and flash_erase goes to
 * the callback. Anything else prints not found and returns 127.
 */
#include "platform/sim/shell.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/sim/host_files.h"
#include "platform/sim/text.h"

namespace platform::sim {
namespace {

// Shell commands may name only absolute camera paths, which stay under the
// root however they climb: the emulated commands never reach the host's own
// files.
bool is_camera_path(const std::string& path) { return !path.empty() && path[0] == '/'; }

bool is_octal_mode(const std::string& text) {
  return !text.empty() && text.size() <= 4 &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '7'; });
}

}  // namespace

Shell::Result Shell::run(const std::string& command, const std::map<std::string, int>& statuses) {
  using Words = std::vector<std::string>;
  const Words words = split_words(command);
  Result result;
  if (words.empty()) return result;
  // A command told to fail does nothing, as one that could not run.
  for (const auto& [word, status] : statuses) {
    const std::string& first = words[0];
    const size_t slash = first.rfind('/');
    if (first == word ||
        (slash != std::string::npos && first.compare(slash + 1, std::string::npos, word) == 0)) {
      result.status = status;
      return result;
    }
  }
  if (words == Words{"reboot"}) {
    result.restart = true;
    return result;
  }
  if (words == Words{"sync"} || words == Words{"echo", "3", ">", "/proc/sys/vm/drop_caches"}) {
    return result;  // nothing to do on the simulated camera
  }
  if (words.size() == 3 && words[0] == "rm" && words[1] == "-f") {
    // A missing file is not an error, as with rm -f. A relative path gives status 1 and touches
    // nothing.
    if (!is_camera_path(words[2]) ||
        (::unlink(host_path(root_, words[2]).c_str()) != 0 && errno != ENOENT)) {
      result.status = 1;
    }
    return result;
  }
  if (words.size() == 3 && words[0] == "chmod" && is_octal_mode(words[1])) {
    // The mode is parsed in base 8, so "755" becomes 0755; is_octal_mode has already limited it to
    // 1-4 octal digits.
    const auto mode = static_cast<mode_t>(std::stoul(words[1], nullptr, 8));
    if (!is_camera_path(words[2]) || ::chmod(host_path(root_, words[2]).c_str(), mode) != 0) {
      result.status = 1;
    }
    return result;
  }
  if (words.size() >= 2 && words[0] == "cat" && words[1] == "/proc/mtd" &&
      (words.size() == 2 || (words.size() == 5 && words[2] == "|" && words[3] == "grep"))) {
    std::string table;
    if (!read_file(host_path(root_, "/proc/mtd"), &table)) {
      print(err_, "cat: /proc/mtd: %s\n", std::strerror(errno));
      result.status = 1;
      return result;
    }
    if (words.size() == 2) {
      result.output = table;
      return result;
    }
    size_t position = 0;
    while (position < table.size()) {
      size_t end = table.find('\n', position);
      end = end == std::string::npos ? table.size() : end + 1;
      std::string line = table.substr(position, end - position);
      position = end;
      // The grep is a plain substring test on each line. A final line without a newline gets one
      // added, and no match gives status 1.
      if (line.find(words[4]) == std::string::npos) continue;
      if (line.back() != '\n') line += '\n';
      result.output += line;
    }
    result.status = result.output.empty() ? 1 : 0;  // grep's status
    return result;
  }
  if (words.size() == 4 && words[0] == "/usr/sbin/flash_erase" && words[2] == "0" &&
      words[3] == "0") {
    result.status = is_camera_path(words[1]) ? flash_erase_(words[1]) : 1;
    return result;
  }
  print(err_, "sh: 1: %s: not found\n", words[0].c_str());
  result.status = 127;
  return result;
}

}  // namespace platform::sim
