#include "update/update_firmware.h"

#include <fcntl.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bootcfg/boot_slot.h"
#include "bootcfg/mtd_table.h"
#include "image/crc32.h"
#include "image/entry_text.h"
#include "image/signature.h"
#include "platform/io.h"
#include "update/nand_writer.h"
#include "update/readback.h"

namespace update {
namespace {

ResultBit result_bit(int index) {
  switch (index) {
    case image::kEntryKer:
      return kResultKernel;
    case image::kEntryFs:
      return kResultFileSystem;
    default:
      return kResultBootLoader;
  }
}

void print_row(platform::Stream& out, const UpdatePlanRow& row) {
  platform::print(out, "Update %s partition:\n", row.name);
  platform::print(out, "dev \t    = %s\n", row.dev);
  platform::print(out, "offset   = 0x%08X\n", row.offset);
  platform::print(out, "size\t    = %s\n",
                  image::size_text(row.size, image::SizeForm::kBytesAndKib).c_str());
  platform::print(out, "addr\t    = 0x%08X\n", row.addr);
  platform::print(out, "flag\t    = 0x%08X\n", row.flag);
  platform::print(out, "date\t    = %s\n", image::date_text(row.date).c_str());
  platform::print(out, "version = %s\n", image::version_text(row.version).c_str());
}

// A boot loader has no second copy: its bytes are read whole and checked
// against the signed digest before its partition is erased, and written
// from memory, so a file changed meanwhile cannot reach it.
constexpr uint32_t kMaxHeldBootLoader = 8u << 20;

// Reads the entry's payload from the judged image into *payload and checks
// its digest: 0, or -1 after the report (the file changed, cannot be read,
// or the bytes are not the signed ones).
int hold_signed_payload(platform::Platform& p, const char* path, const image::ImageRecord& record,
                        const image::ImageEntry& entry, const image::Digest& digest,
                        std::vector<uint8_t>* payload) {
  const std::string name(entry.name, entry.name_length());
  if (entry.size > kMaxHeldBootLoader) {
    platform::print(p.err(), "check_img_sha256 %s failed\n", name.c_str());
    return -1;
  }
  platform::FileHandle file(p, -1);
  platform::FileStatus status;
  switch (image::image_open_file(p, path, file, &status, &record)) {
    case image::ImageOpen::kOpened:
      break;
    case image::ImageOpen::kChanged:
      image::report_image_changed(p);
      return -1;
    case image::ImageOpen::kNotRegular:
      image::report_not_regular(p, path);
      return -1;
    case image::ImageOpen::kOpenFailed:
    case image::ImageOpen::kStatusFailed:
      platform::print_error(p.err(), "open output imager");
      return -1;
  }
  payload->assign(entry.size, 0);
  if (p.lseek(file.get(), entry.offset, SEEK_SET) < 0 ||
      platform::read_fully(p, file.get(), payload->data(), payload->size()) !=
          static_cast<ssize_t>(payload->size())) {
    platform::print_error(p.err(), "read output imager");
    return -1;
  }
  image::Sha256 hash;
  hash.update(payload->data(), payload->size());
  if (hash.finish() != digest || image::crc32(0, payload->data(), payload->size()) != entry.crc32) {
    platform::print(p.err(), "check_img_sha256 %s failed\n", name.c_str());
    return -1;
  }
  return 0;
}

// Writes each planned row in index order, reads it back and stores its record
// in *table and the environment: 0, or the composed code of the first row
// that failed; kVerifyFailed when the image proved not to be the judged one
// before anything was written.
int32_t execute_plan(platform::Platform& p, bootenv::EnvStore& env, const char* path,
                     const image::ImageRecord& record, const image::ImageHeader& header,
                     const UpdatePlan& plan, bootcfg::PartTable* table, Progress* progress) {
  if (progress != nullptr) {
    uint64_t planned = 0;
    for (size_t k = 0; k < image::kEntryCount; ++k)
      if (plan.selected[k]) planned += plan.rows[k].size;
    progress->set_total(image::image_verify_bytes(header) + 2 * planned);
  }

  // A signed image: every payload must be the signed bytes.
  image::SignatureBlock signature;
  const bool signed_image =
      record.signature_checked && image::decode_signature_block(record.header, &signature);

  bool written = false;  // some partition was erased or written
  int32_t last_bit = 0;
  for (size_t k = 0; k < image::kEntryCount; ++k) {
    if (!plan.selected[k]) continue;
    const UpdatePlanRow& row = plan.rows[k];
    const image::ImageEntry& entry = header.entries[k];
    print_row(p.out(), row);

    const int32_t bit = result_bit(static_cast<int>(k));
    std::vector<uint8_t> held;
    const bool boot_loader = bit == kResultBootLoader;
    if (signed_image && boot_loader &&
        hold_signed_payload(p, path, record, entry, signature.digests[k], &held) != 0) {
      if (!written) {
        platform::put(p.err(), "Verify update firmware faild!\n");
        return code(InstallFailure::kVerifyFailed);
      }
      return code(FlashFailure::kDigestMismatch) | bit;
    }

    drop_caches(p);
    int32_t r = nand_flash_write_file(p, path, row, &record, held.empty() ? nullptr : held.data(),
                                      progress);
    if (r == code(FlashFailure::kImageChangedBeforeErase)) {
      if (!written) {
        platform::put(p.err(), "Verify update firmware faild!\n");
        return code(InstallFailure::kVerifyFailed);
      }
      r = code(FlashFailure::kImageChanged);
    }
    written = true;
    if (r == code(FlashFailure::kImageChanged)) return r | bit;
    // The record must only ever describe the image that was judged, and pages
    // read from a file that changed meanwhile may be of neither image: a
    // payload that ran out of file is a file cut short, not short flash.
    const bool ended_reading_file = r == code(FlashFailure::kEndedEarly) && held.empty();
    if ((r == 0 || ended_reading_file) && !image::image_path_unchanged(p, path, record)) {
      image::report_image_changed(p);
      return code(FlashFailure::kImageChanged) | bit;
    }
    if (r == code(FlashFailure::kEndedEarly)) report_ended_early(p);
    if (r != 0) return r | kResultWriteStage | bit;
    drop_caches(p);
    const std::string entry_name(entry.name, entry.name_length());
    r = nand_flash_verify_file(p, env, row, entry.crc32, table,
                               signed_image ? &signature.digests[k] : nullptr, entry_name.c_str(),
                               progress);
    if (r != 0) return r | bit;
    last_bit = bit;
  }
  // The last read-back took a while: the boot variables switch only to what
  // was judged.
  if (!image::image_path_unchanged(p, path, record)) {
    image::report_image_changed(p);
    return code(FlashFailure::kImageChanged) | last_bit;
  }
  return 0;
}

}  // namespace

int get_current_slot(platform::Platform& p) {
  platform::FileHandle file(p, p.open("/proc/cmdline", O_RDONLY));
  if (!file.valid()) {
    platform::print_error(p.err(), "open /proc/cmdline");
    return -1;
  }
  char text[1024] = {};
  platform::read_fully(p, file.get(), text, sizeof text - 1);  // what arrived counts
  file.reset();
  if (std::strstr(text, "ubi.mtd=fs1") != nullptr) return 1;
  if (std::strstr(text, "ubi.mtd=fs2") != nullptr) return 2;
  return -1;
}

int drop_caches(platform::Platform& p) {
  if (p.run_shell("echo 3 > /proc/sys/vm/drop_caches") != 0) {
    platform::put(p.err(), "clean memory failed! \n");
    return -1;
  }
  p.run_shell("sync");
  return 0;
}

int32_t update_firmware(platform::Platform& p, bootenv::EnvStore& env, const char* path,
                        image::ImageRecord* judged, Progress* progress) {
  image::ImageRecord own;
  image::ImageRecord* record = judged != nullptr ? judged : &own;
  int slot = get_current_slot(p);
  platform::print(p.out(), "Verify image %s \n", path != nullptr ? path : "");
  image::ByteCounter counted;
  if (progress != nullptr) {
    // Until the plan is known, every named payload might be written and read back.
    if (record->taken) {
      image::ImageHeader judged_header;
      image::decode_header(record->header, &judged_header);
      progress->set_total(3 * image::image_verify_bytes(judged_header));
    }
    counted = [progress](uint64_t bytes) { progress->advance(bytes); };
  }
  if (image::image_verify(p, path, record, counted) != 0) {
    platform::put(p.err(), "Verify update firmware faild!\n");
    return code(InstallFailure::kVerifyFailed);
  }
  image::ImageHeader header;
  if (int read = image::image_get_header_info(p, path, &header, record); read != 0) {
    if (read == image::kImageChanged) {
      platform::put(p.err(), "Verify update firmware faild!\n");
      return code(InstallFailure::kVerifyFailed);
    }
    platform::put(p.err(), "image_get_header_info faild!\n");
    return code(InstallFailure::kHeaderNotRead);
  }

  platform::put(p.out(), "Get old ptb information!\n");
  bootcfg::PartTable table;
  if (bootcfg::flprog_get_part_table(env, &table) < 0) {
    platform::put(p.err(), "flprog_get_part_table faild!\n");
    return code(InstallFailure::kBootConfigRefused);
  }
  platform::put(p.out(), "Get mtd device information!\n");
  bootcfg::MtdDeviceTable mtd;
  if (bootcfg::get_mtd_info(p, &mtd) != 0) {
    platform::put(p.err(), "get_mtd_info faild!\n");
    return code(InstallFailure::kBootConfigRefused);
  }

  if (bootcfg::point_boot_at_other_slot(p.out(), p.err(), slot, &table) != 0)
    return code(InstallFailure::kBootConfigRefused);

  UpdatePlan plan;
  if (int32_t refused = plan_installation(p.err(), header, table, mtd, env.devices(), slot, &plan);
      refused != 0)
    return refused;

  if (int32_t failed = execute_plan(p, env, path, *record, header, plan, &table, progress);
      failed != 0)
    return failed;

  if (progress != nullptr) progress->stage(Stage::kSwitch);
  if (bootcfg::flprog_set_boot_args(env, table) < 0) {
    platform::put(p.err(), "set boot args  faild!\n");
    return code(InstallFailure::kBootArgsNotStored);
  }
  return 0;
}

}  // namespace update
