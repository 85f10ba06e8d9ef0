/*
 * Erases and writes one row's payload into a NAND partition, and judges beforehand whether it
 * fits. open_nand_device opens the partition and accepts its geometry; check_size and
 * nand_flash_check_fit judge the payload's length against the whole partition and then against its
 * good blocks. nand_flash_write_file opens the device and then the source, runs the caller's
 * before_erase hook, erases every good block and copies the payload page by page through the
 * shared g_page_buffer, with skip_bad_blocks moving the flash offset past bad blocks. The caller
 * must reject a plan before the write begins, because the erase comes before any byte is written.
 */
#include "update/nand_writer.h"

#include <fcntl.h>

#include <cstring>

#include "platform/io.h"

namespace update {
namespace {

// One page buffer for the whole process: payloads move through it a page at
// a time, and it needs no allocation that could fail half-way.
uint8_t g_page_buffer[kMaxPageSize];

// check_size refuses any payload of this many bytes or more, whatever the partition's size.
constexpr uint32_t kMaxPayload = 0x80000000u;

// Masking works only because nand_geometry_accepted requires a power-of-two erase size: offset
// 0x21800 with erasesize 0x20000 gives 0x20000.
uint64_t block_start(uint64_t offset, uint32_t erasesize) {
  return offset & ~(static_cast<uint64_t>(erasesize) - 1);
}

// Erases every good block, skipping the bad ones (an erase of a bad block
// fails, and a bad block must keep its marker). 0, or -1 after a report.
int erase_partition(platform::Platform& p, int fd, const platform::MtdInfo& info) {
  // The partition holds whole erase blocks (checked at open), so this steps exactly once per
  // block, from the start to the end.
  for (uint64_t start = 0; start < info.size; start += info.erasesize) {
    int bad = p.mtd_get_bad_block(fd, static_cast<int64_t>(start));
    if (bad < 0) {
      platform::print_error(p.err(), "MEMGETBADBLOCK");
      return -1;
    }
    // A bad block is neither erased nor counted as a failure; the writer skips the same blocks
    // later.
    if (bad > 0) continue;
    platform::EraseRange range{static_cast<uint32_t>(start), info.erasesize};
    if (p.mtd_erase(fd, range) != 0) {
      platform::print_error(p.err(), "MEMERASE");
      return -1;
    }
  }
  return 0;
}

// The payload's length against the partition's whole size: 0, or
// kNotWholePages or kDoesNotFit after the report. Bad blocks and a partial
// last page are not counted here.
int check_size(platform::Stream& err, const UpdatePlanRow& row, const platform::MtdInfo& info) {
  const uint32_t page = info.writesize;
  const uint32_t remaining = row.size;
  // Without padding, every read asks for a full page, so a payload that ends part-way through a
  // page would ask for bytes past its end.
  if (row.pad == 0 && remaining % page != 0) {
    platform::put(err, "file is not page aligned.\n");
    return code(FlashFailure::kNotWholePages);
  }
  // Whole pages are counted by division rounded down: 5000 bytes on 2048-byte pages count as 2
  // pages, 4096 bytes.
  if (remaining >= kMaxPayload ||
      static_cast<uint64_t>(remaining / page) * info.writesize > info.size) {
    platform::print(err,
                    "Image %d bytes, NAND page %d bytes, OOB area %u bytes, device size %u bytes\n",
                    static_cast<int>(remaining), static_cast<int>(page), info.oobsize, info.size);
    platform::put(err, "Input file does not fit into device!\n");
    return code(FlashFailure::kDoesNotFit);
  }
  return 0;
}

}  // namespace

bool nand_geometry_accepted(const platform::MtdInfo& info) {
  // Any other page and out-of-band pair is refused, and nothing is written to the device.
  bool pair = (info.writesize == 512 && info.oobsize == 16) ||
              (info.writesize == 256 && info.oobsize == 8) ||
              (info.writesize == 2048 && (info.oobsize == 64 || info.oobsize == 128));
  if (!pair) return false;
  // The block arithmetic of the bad-block walk and the erase needs these.
  uint32_t block = info.erasesize;
  // An erase size of 0 fails the first test, so the power-of-two test and the modulo never see it.
  return block >= info.writesize && (block & (block - 1)) == 0 && info.size % block == 0;
}

int skip_bad_blocks(platform::Platform& p, int fd, const platform::MtdInfo& info,
                    uint64_t* flash_offset, int64_t* last_block) {
  // The loop runs while the offset sits in a block not yet asked about. A good block makes the
  // recomputed start equal *last_block, and the loop stops. A bad one moves the offset to the next
  // block's start, and that block is asked about next. Later pages in the same block therefore
  // cost no query.
  for (uint64_t start = block_start(*flash_offset, info.erasesize);
       static_cast<int64_t>(start) != *last_block;
       start = block_start(*flash_offset, info.erasesize)) {
    *last_block = static_cast<int64_t>(start);
    int bad = p.mtd_get_bad_block(fd, static_cast<int64_t>(start));
    if (bad < 0) {
      platform::print_error(p.err(), "ioctl get bad block");
      return -1;
    }
    if (bad > 0) {
      platform::print(p.err(), "Bad block at %x, %u block(s) from %x will be skipped\n",
                      static_cast<unsigned>(start), 1u, static_cast<unsigned>(start));
      *flash_offset = start + info.erasesize;
    }
  }
  return 0;
}

int open_nand_device(platform::Platform& p, const char* path, int flags,
                     platform::FileHandle& device, platform::MtdInfo* info,
                     platform::Stream* err_stream) {
  platform::Stream& err = err_stream != nullptr ? *err_stream : p.err();
  // The handle takes the descriptor even when the open failed, so valid() is what tells the
  // result.
  device.adopt(p.open(path, flags));
  if (!device.valid()) {
    platform::print_error(err, "open flash");
    return code(FlashFailure::kDeviceNotOpened);
  }
  if (p.mtd_get_info(device.get(), info) != 0) {
    platform::print_error(err, "MEMGETINFO");
    return code(FlashFailure::kGetInfoFailed);
  }
  if (!nand_geometry_accepted(*info)) {
    platform::put(err, "Unknown flash (not normal NAND)\n");
    return code(FlashFailure::kGeometryNotAccepted);
  }
  return 0;
}

int nand_flash_write_file(platform::Platform& p, const UpdatePlanRow& row, PayloadSource& source,
                          Progress* progress, const std::function<int()>& before_erase) {
  platform::FileHandle dev(p, -1);
  platform::MtdInfo info;
  if (int failed = open_nand_device(p, row.dev, O_RDWR, dev, &info); failed != 0) return failed;
  // The source opens only after the device has been accepted, so either refusal returns before
  // anything is erased.
  if (int failed = source.open(row); failed != 0) return failed;

  // The same judgement runs again against the device that is now open, before the hook and the
  // erase.
  if (int refused = check_size(p.err(), row, info); refused != 0) return refused;
  const uint32_t page = info.writesize;
  uint32_t remaining = row.size;

  // The hook runs only after both opens and the size check have passed. A record it saves
  // therefore means an erase follows at once.
  if (before_erase)
    if (int refused = before_erase(); refused != 0) return refused;
  if (progress != nullptr) progress->stage(Stage::kErase, row.name);
  if (erase_partition(p, dev.get(), info) != 0) {
    platform::put(p.err(), "Fail on erase mtd device!\n");
    return code(FlashFailure::kEraseFailed);
  }

  if (progress != nullptr) progress->stage(Stage::kWrite, row.name);
  // The buffer is zeroed once; only a padded partial last page gets its tail set to 0xFF.
  std::memset(g_page_buffer, 0, sizeof g_page_buffer);
  uint64_t flash_offset = 0;
  int64_t last_block = -1;
  // Running out of partition before the payload ends leaves remaining non-zero, and the function
  // returns kEndedEarly.
  while (remaining != 0 && flash_offset < info.size) {
    if (skip_bad_blocks(p, dev.get(), info, &flash_offset, &last_block) != 0)
      return code(FlashFailure::kBadBlockQueryFailed);
    size_t length = page;
    // With padding, a last 952 bytes on a 2048-byte page reads 952 bytes, and 1096 bytes of 0xFF
    // fill the rest.
    if (row.pad != 0 && remaining < page) {
      length = remaining;
      std::memset(g_page_buffer + length, 0xFF, page - length);
    }
    const ssize_t got = source.read(g_page_buffer, length);
    // A source that gave nothing ends the loop without a code of its own; the bytes still
    // remaining turn into kEndedEarly.
    if (got == 0) {
      platform::put(p.err(), "read file return 0 size!\n");
      break;
    }
    if (got != static_cast<ssize_t>(length)) {
      platform::put(p.err(), "File I/O error on input file.\n");
      return code(FlashFailure::kImageReadFailed);
    }
    // A whole page is always written, whatever the length read, so a partial last page still takes
    // a full page.
    ssize_t written =
        p.pwrite(dev.get(), g_page_buffer, info.writesize, static_cast<int64_t>(flash_offset));
    if (written != static_cast<ssize_t>(info.writesize)) {
      platform::put(p.err(), "Pwrite file to mtd fail.\n");
      return code(FlashFailure::kShortWrite);
    }
    remaining -= static_cast<uint32_t>(length);
    flash_offset += info.writesize;
    if (progress != nullptr) progress->advance(length);
  }
  // Both are released before any result is returned, including kEndedEarly.
  source.close();
  dev.reset();
  // Unreported: the caller first tells whether the image was cut short.
  if (remaining > 0) return code(FlashFailure::kEndedEarly);
  // The sync runs only when every byte was written.
  p.sync_filesystems();
  return 0;
}

int nand_flash_check_fit(platform::Platform& p, const UpdatePlanRow& row, platform::Stream& err) {
  platform::FileHandle dev(p, -1);
  platform::MtdInfo info;
  if (int failed = open_nand_device(p, row.dev, O_RDWR, dev, &info, &err); failed != 0)
    return failed;
  if (int refused = check_size(err, row, info); refused != 0) return refused;
  // Every page the writer writes, a partial last one included, takes a
  // whole page of a good block.
  const uint64_t pages_needed =
      (static_cast<uint64_t>(row.size) + info.writesize - 1) / info.writesize;
  // An erase block holds a whole number of pages, because its size is a power of two of at least
  // one page.
  const uint64_t pages_per_block = info.erasesize / info.writesize;
  uint64_t good_blocks = 0;
  // Unlike the erase, this walk writes nothing; it only counts the good blocks.
  for (uint64_t start = 0; start < info.size; start += info.erasesize) {
    const int bad = p.mtd_get_bad_block(dev.get(), static_cast<int64_t>(start));
    if (bad < 0) {
      platform::print_error(err, "ioctl get bad block");
      return code(FlashFailure::kBadBlockQueryFailed);
    }
    if (bad == 0) ++good_blocks;
  }
  // With 64 pages per block, a 5000-byte payload needs 3 pages, so a single good block is enough.
  if (good_blocks * pages_per_block >= pages_needed) return 0;
  platform::print(err, "%s has %llu good blocks of %u bytes, too few for %u bytes\n", row.dev,
                  static_cast<unsigned long long>(good_blocks), info.erasesize, row.size);
  platform::put(err, "Data was only partially written due to error\n");
  // This is the code the writer would return after running out of good blocks part-way through.
  return code(FlashFailure::kEndedEarly);
}

void report_ended_early(platform::Platform& p) {
  platform::put(p.err(), "Data was only partially written due to error\n");
}

}  // namespace update
