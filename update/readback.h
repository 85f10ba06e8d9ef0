// Reading a written partition back, checking it and recording what it holds.
#pragma once

#include <cstdint>

#include "bootcfg/part_table.h"
#include "bootenv/bootenv.h"
#include "image/signature.h"
#include "platform/platform.h"
#include "update/nand_writer.h"
#include "update/plan.h"
#include "update/progress.h"

namespace update {

// Reads `row.size` bytes back from `row.dev`, skipping bad blocks as the
// writer did, and compares their CRC-32 with `expected_crc`. On a match sets
// the record of partition `row.name` in *table to the row's name, size,
// version and date and stores it in the environment. 0, otherwise a
// FlashFailure code after its diagnostic: kDeviceNotOpened, kGetInfoFailed,
// kGeometryNotAccepted, kBadBlockQueryFailed, kPageNotRead, kDeviceEndedFirst,
// kChecksumDiffers, kNotAPartitionName or kRecordNotStored (the table record
// is already changed then). Before kRecordNotStored neither *table nor the
// environment is changed. `progress`, when given, hears the read-back, the
// bytes read and the recording.
//
// A signed image's CRC-32 is signed too, and the bytes written were proven
// the signed ones before they were written (the file's digest checked and the
// file held unchanged, a stream's digest taken on the way): the read-back
// judges the flash, for which the CRC-32 is enough, and a SHA-256 pass more
// would only cost the camera's core seconds.
int nand_flash_verify_file(platform::Platform& platform, bootenv::EnvStore& env,
                           const UpdatePlanRow& row, uint32_t expected_crc,
                           bootcfg::PartTable* table, Progress* progress = nullptr);

}  // namespace update
