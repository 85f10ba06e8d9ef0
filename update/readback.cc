/*
 * Reads a written partition back one page at a time, skipping bad blocks through the writer's own
 * helpers. It takes the CRC-32 over the payload bytes only and compares it with the expected
 * value. On a match it records the partition's size, version and date in the table and stores that
 * record in the environment. Nothing is recorded until the whole payload has been read and
 * matched.
 */
#include "update/readback.h"

#include <fcntl.h>

#include <cstdio>
#include <cstring>

#include "image/crc32.h"
#include "platform/io.h"
#include "update/nand_writer.h"

namespace update {

int nand_flash_verify_file(platform::Platform& p, bootenv::EnvStore& env, const UpdatePlanRow& row,
                           uint32_t expected_crc, bootcfg::PartTable* table, Progress* progress) {
  platform::FileHandle dev(p, -1);
  platform::MtdInfo info;
  if (int failed = open_nand_device(p, row.dev, O_RDONLY, dev, &info); failed != 0) return failed;

  if (progress != nullptr) progress->stage(Stage::kReadback, row.name);
  uint8_t page[kMaxPageSize];
  const uint32_t image_length = row.size;
  uint32_t remaining = image_length;
  uint32_t crc = 0;
  uint64_t flash_offset = 0;
  // -1 is the starting state for skip_bad_blocks, which may move flash_offset forward past bad
  // blocks.
  int64_t last_block = -1;
  while (remaining != 0 && flash_offset < info.size) {
    if (skip_bad_blocks(p, dev.get(), info, &flash_offset, &last_block) != 0)
      return code(FlashFailure::kBadBlockQueryFailed);
    ssize_t got = platform::pread_fully(p, dev.get(), page, info.writesize, flash_offset);
    if (got != static_cast<ssize_t>(info.writesize)) {
      platform::print_error(p.err(), "pread mtd");
      return code(FlashFailure::kPageNotRead);
    }
    // The writer's 0xFF fill of a partial last page is not payload.
    uint32_t counted = remaining < info.writesize ? remaining : info.writesize;
    crc = image::crc32(crc, page, counted);
    remaining -= counted;
    flash_offset += info.writesize;
    if (progress != nullptr) progress->advance(counted);
  }
  dev.reset();
  // The device ran out, counting only good blocks, before the payload did.
  if (remaining > 0) {
    platform::put(p.err(), "Data was only partially read due to error\n");
    return code(FlashFailure::kDeviceEndedFirst);
  }

  platform::print(p.out(), "image_length = 0x%08x\n", image_length);
  platform::print(p.out(), "image_crc = 0x%08x, 0x%08x\n", crc, expected_crc);
  if (crc != expected_crc) {
    platform::put(p.err(), "Check flash data crc failed. \n");
    return code(FlashFailure::kChecksumDiffers);
  }

  // A name field without its terminator names no partition.
  bool terminated = std::memchr(row.name, '\0', sizeof row.name) != nullptr;
  int index = terminated ? bootcfg::partition_index(row.name) : -1;
  if (index < 0) {
    platform::put(p.err(), "Not valid image, has write img,but no update env!\n");
    return code(FlashFailure::kNotAPartitionName);
  }
  if (progress != nullptr) progress->stage(Stage::kRecord, row.name);
  bootcfg::FirmwareRecord& record = table->records[index];
  // The record takes the table's own spelling of the name, not the row's bytes.
  std::snprintf(record.name, sizeof record.name, "%s", bootcfg::kPartitionNames[index]);
  record.size = image_length;
  record.version = row.version;
  record.date = row.date;
  if (bootcfg::flprog_set_firmware_info(env, record) < 0) {
    platform::put(p.err(), "set firmware info  faild!\n");
    return code(FlashFailure::kRecordNotStored);
  }
  return 0;
}

}  // namespace update
