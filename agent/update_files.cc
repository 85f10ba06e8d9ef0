/*
 * Helpers that turn what update leaves behind into report text: trimmed strips trailing noise,
 * last_line and result_message build on it, and feedback_of packs the pieces into a Feedback.
 */
#include "agent/update_files.h"

#include "agent/system.h"

namespace agent {

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '\0' ||
                           text.back() == '\r')) {
    text.pop_back();
  }
  return text;
}

std::string last_line(const std::string& text) {
  std::string line = trimmed(text);
  // Searching only after trimming keeps a final newline from giving an empty line: "a\nb\n"
  // becomes "a\nb", then "b".
  const auto newline = line.rfind('\n');
  return newline == std::string::npos ? line : line.substr(newline + 1);
}

std::string result_message(const std::string& path) {
  const auto log = read_file(path);
  if (!log || log->size() <= 256) return {};
  // Going through c_str() cuts the record at its first NUL, so zero padding after the message is
  // dropped: "done\n\0\0…" gives "done".
  return trimmed(log->substr(256, 256).c_str());
}

Feedback feedback_of(std::string execution, std::string finished, std::vector<std::string> details,
                     uint32_t percent, uint32_t of) {
  Feedback feedback;
  feedback.execution = std::move(execution);
  feedback.finished = std::move(finished);
  feedback.details = std::move(details);
  feedback.progress_cnt = percent;
  feedback.progress_of = of;
  return feedback;
}

}  // namespace agent
