/*
 * Appends lines to shell.log and flash.log under the root, opening and closing the file for each
 * line so nothing stays open between calls. Flash lines also raise the count that SimPlatform uses
 * to place a power cut.
 */
#include "platform/sim/trace.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

namespace platform::sim {

void Trace::shell(const std::string& line) { append_line("shell.log", line); }

void Trace::flash(const char* op, const std::string& path, uint32_t start, uint32_t length) {
  // The count goes up even when the line cannot be written.
  ++flash_operations_;
  char numbers[32];
  // start 0x20000 and length 0x10000 give " 0x00020000 0x00010000"; at 22 characters plus the
  // terminator, the buffer always suffices.
  std::snprintf(numbers, sizeof numbers, " 0x%08x 0x%08x", start, length);
  append_line("flash.log", std::string(op) + " " + path + numbers);
}

void Trace::append_line(const char* relative, const std::string& line) {
  const std::string path = root_ + "/" + relative;
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;  // a root that cannot be written loses its traces, not the run
  const std::string text = line + "\n";
  ssize_t ignored = ::write(fd, text.data(), text.size());
  (void)ignored;
  ::close(fd);
}

}  // namespace platform::sim
