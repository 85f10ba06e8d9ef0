// The upgrade image: a 2048-byte header of seven fixed entries, followed by
// the payloads they locate. Reading and listing the header, checking every
// payload's CRC-32 and unpacking the update tool the image carries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "platform/platform.h"

namespace image {

class Sha256;

inline constexpr size_t kHeaderSize = 2048;
inline constexpr size_t kEntryCount = 7;
inline constexpr size_t kEntrySize = 80;
inline constexpr size_t kNameSize = 52;
// Payloads start at and are padded (with 0xFF) to multiples of this.
inline constexpr size_t kPayloadAlignment = 2048;

// Entry positions; position, not name, decides what an installation does.
inline constexpr int kEntryBld = 0;   // boot loader, 256 MB build
inline constexpr int kEntryKer = 1;   // kernel
inline constexpr int kEntryFs = 2;    // root file system; top version byte is the CPU family
inline constexpr int kEntryCmd = 3;   // the update tool of this firmware
inline constexpr int kEntryBld2 = 4;  // boot loader, 512 MB build
inline constexpr int kEntryBld3 = 5;  // boot loader, 512 MB on a 16-bit bus
inline constexpr int kEntryTool = 6;  // spare

// Where the unpacked update tool goes.
inline constexpr const char* kUnpackPath = "/dev/shm/update";

// One 80-byte header entry. All integers are little-endian on disk.
struct ImageEntry {
  uint32_t offset = 0;        // payload position from the start of the file; 0: none
  uint32_t size = 0;          // payload length including padding; 0: none
  uint32_t version = 0;       // a.b.c.d, a in the top byte
  uint32_t addr = 0;          // carried and printed only
  uint32_t flag = 0;          // carried and printed only
  uint32_t date = 0;          // year << 16 | month << 8 | day
  char name[kNameSize] = {};  // zero-terminated inside the field, unless damaged
  uint32_t crc32 = 0;         // over exactly `size` payload bytes

  bool named() const { return name[0] != '\0'; }
  bool has_payload() const { return offset != 0 && size != 0; }
  // Length of `name` without running past the field.
  size_t name_length() const;
  // True when `name` is exactly `text` (case and length).
  bool name_is(const char* text) const;
};

struct ImageHeader {
  ImageEntry entries[kEntryCount];
  uint8_t raw[kHeaderSize] = {};  // the header as stored
};

// Where a reader of the image as a stream (`update -u -`) stops: the end of
// its last payload, or of the header when it has none. Nothing after it is
// read, so update-agent holds the bytes before it until the artifact's
// digest matched: one rule for both programs.
uint64_t stream_end(const ImageHeader& header);

// Byte-by-byte little-endian decoding and encoding; encoding clears the
// reserved area and writes an entry's name field in full (zero-filled).
ImageEntry decode_entry(const uint8_t* bytes);               // reads kEntrySize bytes
void encode_entry(const ImageEntry& entry, uint8_t* bytes);  // writes kEntrySize bytes
void decode_header(const uint8_t (&raw)[kHeaderSize], ImageHeader* header);
void encode_header(const ImageEntry (&entries)[kEntryCount], uint8_t (&raw)[kHeaderSize]);

// The image as it was judged (by the compatibility gate, or else by the first
// open of a run): its header bytes and which file it was. A file renamed over
// the image, or rewritten, differs in one of them; every later open of the
// run must find the same.
struct ImageRecord {
  bool taken = false;  // false: the next open fills it
  uint8_t header[kHeaderSize] = {};
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t size = 0;
  int64_t mtime_ns = 0;
  int64_t ctime_ns = 0;
  // The header's signature was verified against the camera's keyring: every
  // payload must then match its signed digest before it counts as installed.
  bool signature_checked = false;
};

// What image_get_header_info returns when the file is not the recorded one.
inline constexpr int kImageChanged = -2;

enum class ImageOpen {
  kOpened = 0,
  kOpenFailed = 1,    // errno says why
  kStatusFailed = 2,  // errno says why
  kNotRegular = 3,    // a FIFO, device or directory
  kChanged = 4,       // not the recorded file, or changed since
};

// Opens the image at `path` read-only into `file`, without blocking (a FIFO
// there must not hang the run), with its status in *status. Anything but a
// regular file is refused, and so, when `record` is taken, is a file that is
// not the recorded one as it was. Prints nothing.
ImageOpen image_open_file(platform::Platform& p, const char* path, platform::FileHandle& file,
                          platform::FileStatus* status, const ImageRecord* record);

// Whether `status` is the recorded file, unchanged: same device and inode,
// size and modification time.
bool image_unchanged(const ImageRecord& record, const platform::FileStatus& status);
// Whether the path still names the recorded file, unchanged.
bool image_path_unchanged(platform::Platform& p, const char* path, const ImageRecord& record);
// Fills `record` with the file's identity and the header read from it.
void image_take_record(const platform::FileStatus& status, const uint8_t (&header)[kHeaderSize],
                       ImageRecord* record);

// "\"PATH\" is not a regular file", and "Image file changed during the
// update!", on standard error.
void report_not_regular(platform::Platform& p, const char* path);
void report_image_changed(platform::Platform& p);

// False, after "Please input datafile", when no path (null or empty) is given.
bool image_path_given(platform::Platform& p, const char* path);

// Opens the image at `path` as image_open_file does into `file`, checks it is
// at least a header long and reads the header from its start: 0, or -1 after
// printing why (open, fstat, not a regular file, too short, short read), or
// kImageChanged after "Image file changed during the update!" when `record`
// is taken and the file or its header is not the recorded one. An empty
// `record` is filled.
int image_open(platform::Platform& p, const char* path, platform::FileHandle& file,
               uint8_t (&buffer)[kHeaderSize], ImageRecord* record = nullptr);

// Reads the first 2048 bytes of the image at `path` into `buffer`. 0, or -1
// after printing why (no path, open, fstat, not a regular file, too short,
// short read), or kImageChanged (see image_open). The file is closed on every
// path. A null or empty path counts as none given.
int image_get_header_info(platform::Platform& p, const char* path, uint8_t (&buffer)[kHeaderSize],
                          ImageRecord* record = nullptr);
// The same, decoded.
int image_get_header_info(platform::Platform& p, const char* path, ImageHeader* header,
                          ImageRecord* record = nullptr);

// Prints every named entry of the header. 0, or -1 when it could not be read
// (or is not the recorded image).
int image_list_info(platform::Platform& p, const char* path, ImageRecord* record = nullptr);

// 0 when the stored and the computed checksum agree, -1 otherwise.
int check_img_crc(uint32_t stored, uint32_t computed);

// Checks the CRC-32 of every named entry with a payload, printing each entry
// before reading it; stops at the first failure. 0 or -1 (also when the
// image is not the recorded one). `counted`, when set, is told the payload
// bytes as they are read.
using ByteCounter = std::function<void(uint64_t bytes)>;
int image_verify(platform::Platform& p, const char* path, ImageRecord* record = nullptr,
                 const ByteCounter& counted = {});
// The payload bytes image_verify reads.
uint64_t image_verify_bytes(const ImageHeader& header);

// Unpacks every entry named "cmd" that has a payload to /dev/shm/update and
// makes it executable. `mode` is always 0. 0 or -1; -1 also when the image is
// not the recorded one or changes while it is copied, or when the tool cannot
// be made executable.
int image_analysis(platform::Platform& p, const char* path, int mode,
                   ImageRecord* record = nullptr);

// Copies `size` bytes from `offset` of the open image to a file created
// afresh at `out_path`: whatever was there (a file of another owner, a FIFO,
// a link) is removed first, unless it is the image itself, which is refused.
// A payload that runs past the end of the image is copied as far as it goes.
// 0 or -1.
// `hash`, when given, is fed every byte copied.
int image_extract_entry(platform::Platform& p, int image_fd, const char* out_path, uint32_t offset,
                        uint32_t size, Sha256* hash = nullptr);

}  // namespace image
