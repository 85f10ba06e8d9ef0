// Writing one payload of an upgrade image into a NAND partition, and the
// bad-block walk that the read-back shares with it.
#pragma once

#include <cstdint>
#include <functional>

#include "image/image.h"
#include "platform/platform.h"
#include "update/payload.h"
#include "update/plan.h"
#include "update/progress.h"
#include "update/result.h"

namespace update {

// The largest page of an accepted geometry.
inline constexpr uint32_t kMaxPageSize = 2048;

// Whether the device is a NAND flash the writer handles: one of the page and
// out-of-band size pairs 512/16, 256/8, 2048/64 and 2048/128, with erase
// blocks that are a power of two of at least one page and a device of whole
// erase blocks.
bool nand_geometry_accepted(const platform::MtdInfo& info);

// Opens the partition `path` with `flags` into `device` and reads its
// geometry into *info: 0, or kDeviceNotOpened, kGetInfoFailed or
// kGeometryNotAccepted after the diagnostic (on `err` when given, else the
// platform's).
int open_nand_device(platform::Platform& platform, const char* path, int flags,
                     platform::FileHandle& device, platform::MtdInfo* info,
                     platform::Stream* err = nullptr);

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
// `before_erase`, when given, runs once everything is judged and just
// before the erase: a non-zero result is returned as it is, nothing erased.
int nand_flash_write_file(platform::Platform& platform, const UpdatePlanRow& row,
                          PayloadSource& source, Progress* progress = nullptr,
                          const std::function<int()>& before_erase = {});

// Judges before anything is erased whether `row`'s payload fits the good
// blocks of its partition (the bad-block table read first). Opens the
// device as the writer does, but reads only.
// 0, or after the writer's diagnostic on `err` the code the writer would end
// with: kDeviceNotOpened to kDoesNotFit, kBadBlockQueryFailed, or
// kEndedEarly (reported here too, after a line telling the good blocks)
// when the bad blocks leave too little room.
int nand_flash_check_fit(platform::Platform& platform, const UpdatePlanRow& row,
                         platform::Stream& err);

// "Data was only partially written due to error", the report of kEndedEarly.
void report_ended_early(platform::Platform& platform);

}  // namespace update
