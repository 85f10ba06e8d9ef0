/*
 * Decodes the fixed-size image header and opens image files so that a later open can tell whether
 * the file changed. Each entry is read as little-endian 32-bit words and a raw name at fixed
 * positions. image_open runs image_open_file, checks the size, reads the header and, on the first
 * open with a record, stores the file's identity and header bytes; every later open with that
 * record compares both. image_get_header_info and image_list_info are entry points built on that
 * path.
 */
#include "image/image.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "image/entry_text.h"
#include "image/le.h"
#include "platform/io.h"

namespace image {
namespace {

// Field positions inside an entry.
constexpr size_t kOffsetAt = 0;
constexpr size_t kSizeAt = 4;
constexpr size_t kVersionAt = 8;
constexpr size_t kAddrAt = 12;
constexpr size_t kFlagAt = 16;
constexpr size_t kDateAt = 20;
constexpr size_t kNameAt = 24;
// The CRC follows the name, so kNameAt plus kNameSize must not reach past this position or the
// name copy would overlap it.
constexpr size_t kCrcAt = 76;

}  // namespace

// The name need not end in a zero: one that fills all kNameSize bytes has length kNameSize.
size_t ImageEntry::name_length() const {
  size_t length = 0;
  while (length < kNameSize && name[length] != '\0') ++length;
  return length;
}

// The lengths must match too, so "cmd" matches neither "cmdx" nor a prefix of itself.
bool ImageEntry::name_is(const char* text) const {
  size_t length = std::strlen(text);
  return length == name_length() && std::memcmp(name, text, length) == 0;
}

// `bytes` must hold a whole entry; the name is copied raw, including whatever follows its first
// zero.
ImageEntry decode_entry(const uint8_t* bytes) {
  ImageEntry entry;
  entry.offset = load_le32(bytes + kOffsetAt);
  entry.size = load_le32(bytes + kSizeAt);
  entry.version = load_le32(bytes + kVersionAt);
  entry.addr = load_le32(bytes + kAddrAt);
  entry.flag = load_le32(bytes + kFlagAt);
  entry.date = load_le32(bytes + kDateAt);
  std::memcpy(entry.name, bytes + kNameAt, kNameSize);
  entry.crc32 = load_le32(bytes + kCrcAt);
  return entry;
}

void encode_entry(const ImageEntry& entry, uint8_t* bytes) {
  store_le32(bytes + kOffsetAt, entry.offset);
  store_le32(bytes + kSizeAt, entry.size);
  store_le32(bytes + kVersionAt, entry.version);
  store_le32(bytes + kAddrAt, entry.addr);
  store_le32(bytes + kFlagAt, entry.flag);
  store_le32(bytes + kDateAt, entry.date);
  std::memcpy(bytes + kNameAt, entry.name, kNameSize);
  store_le32(bytes + kCrcAt, entry.crc32);
}

// The raw copy keeps every header byte, including those no entry field decodes.
void decode_header(const uint8_t (&raw)[kHeaderSize], ImageHeader* header) {
  std::memcpy(header->raw, raw, kHeaderSize);
  for (size_t k = 0; k < kEntryCount; ++k) header->entries[k] = decode_entry(raw + k * kEntrySize);
}

// 64-bit so offset plus size cannot wrap: offset 0xFFFFFF00 with size 0x200 gives 0x100000100.
// Without payloads the end is the header size.
uint64_t stream_end(const ImageHeader& header) {
  uint64_t end = kHeaderSize;
  for (const ImageEntry& e : header.entries)
    if (e.has_payload()) end = std::max<uint64_t>(end, static_cast<uint64_t>(e.offset) + e.size);
  return end;
}

// Zeroing first leaves every byte no entry writes at zero.
void encode_header(const ImageEntry (&entries)[kEntryCount], uint8_t (&raw)[kHeaderSize]) {
  std::memset(raw, 0, kHeaderSize);
  for (size_t k = 0; k < kEntryCount; ++k) encode_entry(entries[k], raw + k * kEntrySize);
}

bool image_path_given(platform::Platform& p, const char* path) {
  if (path != nullptr && path[0] != '\0') return true;
  platform::put(p.err(), "Please input datafile\n");
  return false;
}

ImageOpen image_open_file(platform::Platform& p, const char* path, platform::FileHandle& file,
                          platform::FileStatus* status, const ImageRecord* record) {
  // O_RDONLY alone would wait on a FIFO for a writer that may never come.
  file.adopt(p.open(path, O_RDONLY | O_NONBLOCK));
  if (!file.valid()) return ImageOpen::kOpenFailed;
  if (p.fstat(file.get(), status) != 0) return ImageOpen::kStatusFailed;
  // Checked before the type, so a record whose file was replaced reports a change rather than a
  // wrong file type.
  if (record != nullptr && record->taken && !image_unchanged(*record, *status))
    return ImageOpen::kChanged;
  if (!S_ISREG(status->mode)) return ImageOpen::kNotRegular;
  return ImageOpen::kOpened;
}

// All five must match: writing the file changes its times, and replacing it changes device or
// inode.
bool image_unchanged(const ImageRecord& record, const platform::FileStatus& status) {
  return status.device == record.device && status.inode == record.inode &&
         status.size == record.size && status.mtime_ns == record.mtime_ns &&
         status.ctime_ns == record.ctime_ns;
}

bool image_path_unchanged(platform::Platform& p, const char* path, const ImageRecord& record) {
  platform::FileStatus status;
  return p.stat(path, &status) == 0 && image_unchanged(record, status);
}

// A fresh record starts unverified, whatever an earlier one held.
void image_take_record(const platform::FileStatus& status, const uint8_t (&header)[kHeaderSize],
                       ImageRecord* record) {
  record->taken = true;
  std::memcpy(record->header, header, kHeaderSize);
  record->device = status.device;
  record->inode = status.inode;
  record->size = status.size;
  record->mtime_ns = status.mtime_ns;
  record->ctime_ns = status.ctime_ns;
  record->signature_checked = false;
}

void report_not_regular(platform::Platform& p, const char* path) {
  platform::print(p.err(), "\"%s\" is not a regular file\n", path);
}

void report_image_changed(platform::Platform& p) {
  platform::put(p.err(), "Image file changed during the update!\n");
}

// Returns 0, -1, or kImageChanged when the file or its header differs from the record, so callers
// can tell a change from other failures.
int image_open(platform::Platform& p, const char* path, platform::FileHandle& file,
               uint8_t (&buffer)[kHeaderSize], ImageRecord* record) {
  platform::FileStatus status;
  switch (image_open_file(p, path, file, &status, record)) {
    case ImageOpen::kOpened:
      break;
    case ImageOpen::kOpenFailed:
      platform::print_error(p.err(), "open output imager");
      return -1;
    case ImageOpen::kStatusFailed:
      platform::print_error(p.err(), "fstat output imager");
      return -1;
    case ImageOpen::kNotRegular:
      report_not_regular(p, path);
      return -1;
    case ImageOpen::kChanged:
      report_image_changed(p);
      return kImageChanged;
  }
  // Judged from fstat before reading, so a short file is refused by name rather than as a read
  // failure.
  if (status.size < kHeaderSize) {
    platform::print(p.err(), "Bad size: \"%s\" is no valid image\n", path);
    return -1;
  }
  if (p.lseek(file.get(), 0, SEEK_SET) != 0 ||
      platform::read_fully(p, file.get(), buffer, kHeaderSize) !=
          static_cast<ssize_t>(kHeaderSize)) {
    platform::print_error(p.err(), "read output imager");
    return -1;
  }
  if (record == nullptr) return 0;
  // The first open with this record takes it; later ones compare the header bytes, which catches a
  // rewrite that left size and times unchanged.
  if (!record->taken) {
    image_take_record(status, buffer, record);
  } else if (std::memcmp(record->header, buffer, kHeaderSize) != 0) {
    // Rewritten in place within one tick of the file's clock.
    report_image_changed(p);
    return kImageChanged;
  }
  return 0;
}

int image_get_header_info(platform::Platform& p, const char* path, uint8_t (&buffer)[kHeaderSize],
                          ImageRecord* record) {
  if (!image_path_given(p, path)) return -1;
  platform::FileHandle file(p, -1);
  return image_open(p, path, file, buffer, record);
}

// The raw buffer starts zeroed, and the header is decoded only when the read succeeded.
int image_get_header_info(platform::Platform& p, const char* path, ImageHeader* header,
                          ImageRecord* record) {
  uint8_t raw[kHeaderSize] = {};
  if (int result = image_get_header_info(p, path, raw, record); result != 0) return result;
  decode_header(raw, header);
  return 0;
}

// Any failure, kImageChanged included, comes back as -1; only entries with a name are printed,
// sizes in KiB.
int image_list_info(platform::Platform& p, const char* path, ImageRecord* record) {
  ImageHeader header;
  if (image_get_header_info(p, path, &header, record) != 0) return -1;

  platform::Stream& out = p.out();
  platform::put(out, "Image info: \n");
  for (const ImageEntry& e : header.entries)
    if (e.named()) print_entry(out, e, SizeForm::kKib);
  return 0;
}

}  // namespace image
