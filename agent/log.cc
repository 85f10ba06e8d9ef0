/*
 * Turns text that may come from a server into one harmless line, both for messages (printable) and
 * for the agent's log (Log::line). Each logged line goes to standard error with an "update-agent:
 * " prefix; when a path is set, it is also appended to the file with a UTC timestamp in front. A
 * Log remembers only its last line, so a repeat is recognised only when nothing else was logged in
 * between.
 */
#include "agent/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>

#include "agent/system.h"

namespace agent {

Log::Log(std::string path, uint64_t limit) : path_(std::move(path)), limit_(limit) {}

// Backslash is escaped too, so a literal "\x0a" sent by a server cannot pass for an escaped
// newline: "a\nb" becomes "a\x0ab". Bytes from 0x80 up are kept as they are.
std::string printable(const std::string& text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string shown;
  shown.reserve(text.size());
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f || c == '\\') {
      shown += "\\x";
      shown += kHex[byte >> 4];
      shown += kHex[byte & 15];
    } else {
      shown += c;
    }
  }
  return shown;
}

// Unlike printable(), a backslash is kept here; after a replacement, at skips the three added
// bytes so the escape is not scanned again.
void Log::line(const std::string& given) {
  std::string text = given;
  for (size_t at = 0; at < text.size(); ++at) {
    const auto byte = static_cast<unsigned char>(text[at]);
    if (byte < 0x20 || byte == 0x7f) {
      static constexpr char kHex[] = "0123456789abcdef";
      text.replace(at, 1, std::string{'\\', 'x', kHex[byte >> 4], kHex[byte & 15]});
      at += 3;
    }
  }
  if (text == last_) {
    ++repeats_;
    // The 2nd, 4th, 8th… time only: a day of failures leaves a few dozen lines.
    const uint64_t count = repeats_ + 1;
    // count is a power of two exactly when count & (count - 1) is 0: the second call writes "(2
    // times)", the third is dropped, the fourth writes "(4 times)".
    if ((count & (count - 1)) != 0) return;
  } else {
    last_ = text;
    repeats_ = 0;
  }
  std::string entry = text;
  if (repeats_ != 0) entry += " (" + std::to_string(repeats_ + 1) + " times)";
  char stamp[32] = {};
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ ", &utc);
  entry = "update-agent: " + entry + "\n";
  write_all(STDERR_FILENO, entry.data(), entry.size());
  if (path_.empty()) return;
  struct stat status {};
  // Rotation happens before the append, so the file grows at most one entry past the limit; rename
  // replaces any earlier agent.log.1.
  if (::stat(path_.c_str(), &status) == 0 && static_cast<uint64_t>(status.st_size) > limit_) {
    ::rename(path_.c_str(), (path_ + ".1").c_str());
  }
  // O_NOFOLLOW refuses a symbolic link planted at the log's path; a file it creates is readable by
  // its owner only.
  Fd fd(::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.valid()) return;
  const std::string stamped = stamp + entry;
  write_all(fd.get(), stamped.data(), stamped.size());
}

}  // namespace agent
