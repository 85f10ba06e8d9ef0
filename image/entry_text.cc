/*
 * Formats the entry fields of an image header as console text. Each formatter fills a
 * zero-initialised Text by snprintf, so output is always terminated and cut to its 48 bytes.
 * print_entry builds on date_text, size_text and version_text, so every entry listing prints these
 * fields identically.
 */
#include "image/entry_text.h"

#include <cstdio>

namespace image {

// The year takes the top 16 bits, month and day one byte each: 0x00010203 decodes to year 1, month
// 2, day 3.
Date decode_date(uint32_t date) {
  return {.year = static_cast<int>(date >> 16),
          .month = static_cast<int>(date >> 8 & 0xFF),
          .day = static_cast<int>(date & 0xFF)};
}

// Nothing is masked, so a month or day above 255 would overlap the neighbouring field.
uint32_t encode_date(const Date& date) {
  return static_cast<uint32_t>(date.year) << 16 | static_cast<uint32_t>(date.month) << 8 |
         static_cast<uint32_t>(date.day);
}

Text version_text(uint32_t version) {
  Text text;
  std::snprintf(text.text, sizeof text.text, "%d.%d.%d.%d", version_part(version, 0),
                version_part(version, 1), version_part(version, 2), version_part(version, 3));
  return text;
}

Text date_text(uint32_t date) {
  const Date d = decode_date(date);
  Text text;
  std::snprintf(text.text, sizeof text.text, "%d/%d/%d", d.year, d.month, d.day);
  return text;
}

// The KiB count is truncated: 1536 bytes gives "1 K" or "0x00000600 (1 K)".
Text size_text(uint32_t size, SizeForm form) {
  const int kib = static_cast<int>(size >> 10);
  Text text;
  switch (form) {
    case SizeForm::kKib:
      std::snprintf(text.text, sizeof text.text, "%d K", kib);
      break;
    case SizeForm::kBytesAndKib:
      std::snprintf(text.text, sizeof text.text, "0x%08X (%d K)", size, kib);
      break;
  }
  return text;
}

// An entry without a payload prints only its name line and version.
void print_entry(platform::Stream& out, const ImageEntry& e, SizeForm form) {
  platform::print(out, "%.*s: \n", static_cast<int>(e.name_length()), e.name);
  if (e.has_payload()) {
    platform::print(out, "offset  = 0x%08X\n", e.offset);
    platform::print(out, "size    = %s\n", size_text(e.size, form).c_str());
    platform::print(out, "addr    = 0x%08X\n", e.addr);
    platform::print(out, "flag    = 0x%08X\n", e.flag);
    platform::print(out, "date    = %s\n", date_text(e.date).c_str());
    platform::print(out, "crc32   = 0x%08X\n", e.crc32);
  }
  platform::print(out, "version = %s\n", version_text(e.version).c_str());
}

}  // namespace image
