/*
 * Text helpers for the simulated camera's parsers: printf formatting into a string of exactly the
 * right length, splitting into words, trimming, and reducing a settings file to its numbered
 * non-empty lines with '#' comments removed.
 */
#include "platform/sim/text.h"

#include <cstdarg>
#include <cstdio>

namespace platform::sim {

std::string format(const char* pattern, ...) {
  // Messages name host paths, which may be of any length: sized, never cut.
  va_list args;
  va_start(args, pattern);
  va_list again;
  // The first vsnprintf consumes args, so a copy is kept for the second, writing pass.
  va_copy(again, args);
  const int length = std::vsnprintf(nullptr, 0, pattern, args);
  va_end(args);
  // A negative length (a formatting error) gives an empty string.
  std::string text(length > 0 ? static_cast<size_t>(length) : 0, '\0');
  // Size + 1 lets vsnprintf write its terminator into the slot std::string keeps after the last
  // character.
  if (length > 0) std::vsnprintf(text.data(), text.size() + 1, pattern, again);
  va_end(again);
  return text;
}

// " a\tb\n" gives {"a", "b"}; empty or all-blank text gives an empty vector.
std::vector<std::string> split_words(const std::string& text) {
  constexpr const char* kSeparators = " \t\r\n";
  std::vector<std::string> words;
  size_t position = 0;
  while (true) {
    size_t first = text.find_first_not_of(kSeparators, position);
    if (first == std::string::npos) break;
    size_t last = text.find_first_of(kSeparators, first);
    if (last == std::string::npos) last = text.size();
    words.push_back(text.substr(first, last - first));
    position = last;
  }
  return words;
}

std::string trim(const std::string& text) {
  // '\n' is not stripped; setting_lines splits on it before trimming.
  const char* blanks = " \t\r";
  size_t first = text.find_first_not_of(blanks);
  if (first == std::string::npos) return "";
  size_t last = text.find_last_not_of(blanks);
  return text.substr(first, last - first + 1);
}

std::vector<SettingLine> setting_lines(const std::string& text) {
  std::vector<SettingLine> lines;
  int number = 0;
  size_t position = 0;
  while (position < text.size()) {
    size_t end = text.find('\n', position);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(position, end - position);
    position = end + 1;
    // Every line is counted, blank and comment ones included. For example, "a\n\n# x\nb" yields
    // {1, "a"} and {4, "b"}. A final newline adds no line, since the loop stops at the text's end.
    ++number;
    size_t comment = line.find('#');
    if (comment != std::string::npos) line.resize(comment);
    line = trim(line);
    if (!line.empty()) lines.push_back({number, line});
  }
  return lines;
}

}  // namespace platform::sim
