// Writing one payload of an upgrade image into a NAND partition, and the
// bad-block walk that the read-back shares with it.
#pragma once

#include <cstdint>

#include "image/image.h"
#include "platform/platform.h"
#include "update/payload.h"
#include "update/plan.h"
#include "update/progress.h"

namespace update {

// The largest page of an accepted geometry.
inline constexpr uint32_t kMaxPageSize = 2048;

// Why writing a partition or reading it back failed. The two share one
// numbering: they share the device opening and the bad-block walk, and the
// driver composes either code into the low eight bits of its result.
enum class FlashFailure : int {
  // The image file is no longer the one judged, found on opening it, before
  // the erase: the partition is untouched.
  kImageChangedBeforeErase = -2,
  kEraseFailed = 1,
  kDeviceNotOpened = 2,
  kGetInfoFailed = 3,        // MEMGETINFO failed
  kGeometryNotAccepted = 4,  // not a NAND flash the writer handles
  kImageNotOpened = 5,       // also an image that is not a regular file
  kNotWholePages = 6,        // the payload is not whole pages and `pad` is 0
  kDoesNotFit = 7,           // does not fit (or 2^31 bytes or more)
  kBadBlockQueryFailed = 8,
  kImageReadFailed = 9,    // short read or read error on the image
  kShortWrite = 10,        // short write on the device
  kEndedEarly = 11,        // the device or the image ended before the payload did
  kPageNotRead = 12,       // read back: a page not read whole
  kDeviceEndedFirst = 13,  // read back: the device ended before the payload did
  kChecksumDiffers = 14,
  kNotAPartitionName = 15,  // the row's name is not a partition name
  // The image file is no longer the one judged, found by the driver once the
  // partition is written: it holds what was read. 16 is the code the
  // read-back leaves unused, so composed with the partition bit it reads as
  // a failed check.
  kImageChanged = 16,
  kRecordNotStored = 17,  // the partition's record could not be stored
  kDigestMismatch = 19,   // the bytes on flash are not the signed ones
};

// The code as the writer, the read-back and the driver return it.
constexpr int code(FlashFailure failure) { return static_cast<int>(failure); }

// Whether the device is a NAND flash the writer handles: one of the page and
// out-of-band size pairs 512/16, 256/8, 2048/64 and 2048/128, with erase
// blocks that are a power of two of at least one page and a device of whole
// erase blocks.
bool nand_geometry_accepted(const platform::MtdInfo& info);

// Opens the partition `path` with `flags` into `device` and reads its
// geometry into *info: 0, or kDeviceNotOpened, kGetInfoFailed or
// kGeometryNotAccepted after the diagnostic.
int open_nand_device(platform::Platform& platform, const char* path, int flags,
                     platform::FileHandle& device, platform::MtdInfo* info);

// Moves *flash_offset past every bad erase block it lands in, asking
// MEMGETBADBLOCK once for each block entered (*last_block holds the start of
// the block last asked about, -1 for none) and reporting each skipped block.
// 0, or -1 after the perror-style "ioctl get bad block" report.
int skip_bad_blocks(platform::Platform& platform, int fd, const platform::MtdInfo& info,
                    uint64_t* flash_offset, int64_t* last_block);

// Erases every good block of the partition from `row.dev`, then writes the
// payload (`row.size` bytes from `source`, opened for the row after the
// device) page by page onto the good blocks from the start of the partition.
// 0 when every byte is on the flash, otherwise a code from kEraseFailed (1)
// to kEndedEarly (11), or the source's own refusal to open (then nothing is
// touched). Codes 2-7 leave the partition untouched. Each code but
// kEndedEarly comes after its diagnostic: when the device or the source ran
// out before the payload did, the caller reports it (report_ended_early), or
// reports the image cut short meanwhile instead; whether the bytes read were
// the judged ones is the caller's to check. `progress`, when given, hears
// the erase, the write and the bytes written.
int nand_flash_write_file(platform::Platform& platform, const UpdatePlanRow& row,
                          PayloadSource& source, Progress* progress = nullptr);

// "Data was only partially written due to error", the report of kEndedEarly.
void report_ended_early(platform::Platform& platform);

}  // namespace update
