// How versions, dates, sizes and image entries read on the console: the
// listing, the checksum pass, the compatibility gate, the installation plan
// and the version reports all print them the same way.
#pragma once

#include <cstdint>

#include "image/image.h"
#include "platform/output.h"

namespace image {

// One of the four numbers of a version a.b.c.d (part 0 is a, the top byte).
inline int version_part(uint32_t version, int part) {
  return static_cast<int>(version >> (8 * (3 - part)) & 0xFF);
}

// A date word: year << 16 | month << 8 | day.
struct Date {
  int year = 0;
  int month = 0;
  int day = 0;
};
Date decode_date(uint32_t date);
uint32_t encode_date(const Date& date);  // each number must fit its field

// Short texts, held by value so a caller can pass several to one print.
struct Text {
  char text[48] = {};
  const char* c_str() const { return text; }
};

Text version_text(uint32_t version);  // "a.b.c.d"
Text date_text(uint32_t date);        // "year/month/day"

enum class SizeForm {
  kKib = 0,          // "N K"
  kBytesAndKib = 1,  // "0xXXXXXXXX (N K)"
};
Text size_text(uint32_t size, SizeForm form);

// Prints the entry's name line, its payload fields when it has a payload
// (the size in `form`) and its version.
void print_entry(platform::Stream& out, const ImageEntry& entry, SizeForm form);

}  // namespace image
