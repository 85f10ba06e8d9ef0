/*
 * Checks an image file by streaming each named entry that has a payload through a 1 KiB buffer
 * into a running CRC and comparing it with the entry's stored CRC. image_open fills the header
 * bytes that decode_header turns into entries, and each entry is printed before it is read. Any
 * failure prints to err and returns -1; 0 means every such entry matched.
 */
#include <fcntl.h>

#include "image/crc32.h"
#include "image/entry_text.h"
#include "image/image.h"
#include "platform/io.h"

namespace image {
// 0 on a match, -1 otherwise.
int check_img_crc(uint32_t stored, uint32_t computed) { return stored == computed ? 0 : -1; }

// Uses the same filter as image_verify, so this total equals what counted receives over a run that
// succeeds.
uint64_t image_verify_bytes(const ImageHeader& header) {
  uint64_t bytes = 0;
  for (const ImageEntry& e : header.entries)
    if (e.named() && e.has_payload()) bytes += e.size;
  return bytes;
}

int image_verify(platform::Platform& p, const char* path, ImageRecord* record,
                 const ByteCounter& counted) {
  if (!image_path_given(p, path)) return -1;
  platform::FileHandle file(p, -1);
  uint8_t raw[kHeaderSize] = {};
  if (image_open(p, path, file, raw, record) != 0) return -1;
  ImageHeader header;
  decode_header(raw, &header);

  // Payloads can be many megabytes; they stream through this one buffer.
  uint8_t buffer[1024];
  for (const ImageEntry& e : header.entries) {
    if (!e.named() || !e.has_payload()) continue;
    // The console log of an installation shows what the image holds, so each
    // entry is printed before its payload is read.
    print_entry(p.out(), e, SizeForm::kBytesAndKib);
    if (p.lseek(file.get(), e.offset, SEEK_SET) < 0) {
      platform::print_error(p.err(), "lseek output imager");
      return -1;
    }
    uint32_t consumed = 0;
    uint32_t crc = 0;
    while (consumed < e.size) {
      // The smaller of what remains and the buffer: a 2500-byte entry is read as 1024, 1024 and
      // 452.
      size_t piece = e.size - consumed < sizeof buffer ? e.size - consumed : sizeof buffer;
      // Any short count fails, including the end of the file before the payload ends.
      if (platform::read_fully(p, file.get(), buffer, piece) != static_cast<ssize_t>(piece)) {
        platform::print_error(p.err(), "read output imager");
        return -1;
      }
      crc = crc32(crc, buffer, piece);
      consumed += static_cast<uint32_t>(piece);
      if (counted) counted(piece);
    }
    if (check_img_crc(e.crc32, crc) != 0) {
      platform::print(p.err(), "check_img_crc %.*s failed\n", static_cast<int>(e.name_length()),
                      e.name);
      return -1;
    }
  }
  return 0;
}

}  // namespace image
