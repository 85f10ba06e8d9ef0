/*
 * Installs an upgrade image into the slot that is not running, taking it either from a file or
 * from a stream. Both entry points find the running slot from the kernel command line, verify the
 * image or decode its header, and pass a PayloadSource to the shared install routine. That routine
 * reads the partition and MTD tables, points a copy of the boot variables at the other slot, plans
 * the trial and the update, and runs the plan through the source. The boot switch is stored only
 * after the plan has run without error.
 */
#include "update/update_firmware.h"

#include <fcntl.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bootcfg/boot_slot.h"
#include "bootcfg/mtd_table.h"
#include "bootcfg/trial.h"
#include "image/crc32.h"
#include "image/entry_text.h"
#include "image/signature.h"
#include "platform/io.h"
#include "update/execute.h"
#include "update/stream.h"

namespace update {

namespace {
// Tables, boot variables, plan, execution and the switch: the same for an
// image file and a stream.
int32_t install(platform::Platform& p, bootenv::EnvStore& env, int slot,
                const image::ImageHeader& header, const image::ImageRecord& record,
                PayloadSource& source, Progress* progress);
}  // namespace

int get_current_slot(platform::Platform& p) {
  platform::FileHandle file(p, p.open("/proc/cmdline", O_RDONLY));
  if (!file.valid()) {
    platform::print_error(p.err(), "open /proc/cmdline");
    return -1;
  }
  char text[1024] = {};
  // The buffer is zeroed and one byte longer than the read limit, so whatever arrives stays
  // NUL-terminated for strstr; a short read just leaves less text to search.
  platform::read_fully(p, file.get(), text, sizeof text - 1);  // what arrived counts
  file.reset();
  // fs1 is tested first, so a command line naming both slots yields 1.
  if (std::strstr(text, "ubi.mtd=fs1") != nullptr) return 1;
  if (std::strstr(text, "ubi.mtd=fs2") != nullptr) return 2;
  return -1;
}

int32_t update_firmware(platform::Platform& p, bootenv::EnvStore& env, const char* path,
                        image::ImageRecord* judged, Progress* progress) {
  image::ImageRecord own;
  // Without a judged record, the local one is filled by image_verify and then used for every later
  // read of the file.
  image::ImageRecord* record = judged != nullptr ? judged : &own;
  int slot = get_current_slot(p);
  platform::print(p.out(), "Verify image %s \n", path != nullptr ? path : "");
  image::ByteCounter counted;
  if (progress != nullptr) {
    // Until the plan is known, every named payload might be written and read back.
    if (record->taken) {
      image::ImageHeader judged_header;
      image::decode_header(record->header, &judged_header);
      // The total is known only when the record already holds a header: three passes per payload
      // byte, so 10 MiB of payload gives a total of 30 MiB.
      progress->set_total(3 * image::image_verify_bytes(judged_header));
    }
    counted = [progress](uint64_t bytes) { progress->advance(bytes); };
  }
  if (image::image_verify(p, path, record, counted) != 0) {
    platform::put(p.err(), "Verify update firmware faild!\n");
    return code(InstallFailure::kVerifyFailed);
  }
  image::ImageHeader header;
  // A header read that finds the file changed since verification is reported as a failed
  // verification, not as an unreadable header.
  if (int read = image::image_get_header_info(p, path, &header, record); read != 0) {
    if (read == image::kImageChanged) {
      platform::put(p.err(), "Verify update firmware faild!\n");
      return code(InstallFailure::kVerifyFailed);
    }
    platform::put(p.err(), "image_get_header_info faild!\n");
    return code(InstallFailure::kHeaderNotRead);
  }

  ImageFileSource image(p, path, *record);
  return install(p, env, slot, header, *record, image, progress);
}

int32_t update_firmware_stream(platform::Platform& p, bootenv::EnvStore& env, ImageStream& stream,
                               const image::ImageRecord& judged, Progress* progress) {
  const int slot = get_current_slot(p);
  platform::put(p.out(), "Verify image - \n");
  image::ImageHeader header;
  image::decode_header(judged.header, &header);
  // What verification of a file prints; each payload's check comes when its
  // bytes have arrived.
  for (const image::ImageEntry& e : header.entries)
    if (e.named() && e.has_payload()) image::print_entry(p.out(), e, image::SizeForm::kBytesAndKib);
  // The order check runs before any source is built or table is read, so a refused stream touches
  // nothing.
  if (int32_t refused = check_stream_order(p, header); refused != 0) return refused;
  StreamSource source(p, stream, header);
  return install(p, env, slot, header, judged, source, progress);
}

namespace {

int32_t install(platform::Platform& p, bootenv::EnvStore& env, int slot,
                const image::ImageHeader& header, const image::ImageRecord& record,
                PayloadSource& source, Progress* progress) {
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

  // The running slot's boot variables, for the trial's way back.
  const bootcfg::PartTable running = table;
  // This call rewrites table; running keeps the unmodified values that plan_trial needs.
  if (bootcfg::point_boot_at_other_slot(p.out(), p.err(), slot, &table) != 0)
    return code(InstallFailure::kBootConfigRefused);
  bootcfg::TrialPlan trial;
  if (bootcfg::plan_trial(p.err(), env, running, &trial) != 0)
    return code(InstallFailure::kBootConfigRefused);

  // A signed image: every payload must be the signed bytes.
  image::SignatureBlock signature;
  // The signature binds the plan only when the record's signature was checked and its block
  // decodes; otherwise the plan gets nullptr.
  const bool signed_image =
      record.signature_checked && image::decode_signature_block(record.header, &signature);
  UpdatePlan plan;
  if (int32_t refused = plan_installation(p.err(), header, table, mtd, env.devices(), slot, &plan,
                                          signed_image ? &signature : nullptr);
      refused != 0)
    return refused;

  // A failing row's code is returned unchanged, so the switch below is never stored after a failed
  // write or read-back.
  if (int32_t failed = execute_plan(p, env, header, plan, source, &table, progress); failed != 0)
    return failed;

  if (progress != nullptr) progress->stage(Stage::kSwitch);
  if (bootcfg::store_switch(env, table, trial) < 0) {
    platform::put(p.err(), "set boot args  faild!\n");
    return code(InstallFailure::kBootArgsNotStored);
  }
  return 0;
}

}  // namespace

}  // namespace update
