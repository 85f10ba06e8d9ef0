#include "update/execute.h"

#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "image/crc32.h"
#include "image/entry_text.h"
#include "image/signature.h"
#include "platform/page_cache.h"
#include "update/nand_writer.h"
#include "update/readback.h"

namespace update {
namespace {

int32_t role_bit(RowRole role) {
  switch (role) {
    case RowRole::kBootLoader:
      return kResultBootLoader;
    case RowRole::kKernel:
      return kResultKernel;
    case RowRole::kFileSystem:
      return kResultFileSystem;
  }
  return kResultBootLoader;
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

// Reads the row's payload from `image` into *payload and checks its CRC-32
// and, for a signed image, its digest: 0, or -1 after the report (the file
// changed, cannot be read, or the bytes are not the judged ones).
int hold_payload(platform::Platform& p, PayloadSource& image, const UpdatePlanRow& row,
                 const char* entry_name, std::vector<uint8_t>* payload) {
  if (row.size > kMaxHeldBootLoader) {
    // A signed file's digest is checked only in memory; a stream's bytes
    // have nowhere else to be checked.
    if (row.signed_payload)
      platform::print(p.err(), "check_img_sha256 %s failed\n", entry_name);
    else
      platform::print(p.err(), "Boot loader %s of %u bytes is more than %u to hold!\n", entry_name,
                      row.size, kMaxHeldBootLoader);
    return -1;
  }
  if (image.open(row) != 0) return -1;  // after the source's report
  payload->assign(row.size, 0);
  const ssize_t got = image.read(payload->data(), payload->size());
  image.close();
  if (got < 0) {
    platform::print_error(p.err(), "read output imager");
    return -1;
  }
  if (got != static_cast<ssize_t>(payload->size())) {
    platform::print(p.err(), "read output imager: %zd of %u bytes, the image ended\n", got,
                    row.size);
    return -1;
  }
  if (!row.signed_payload) {
    if (image::crc32(0, payload->data(), payload->size()) == row.crc32) return 0;
    platform::print(p.err(), "check_img_crc %s failed\n", entry_name);
    return -1;
  }
  image::Sha256 hash;
  hash.update(payload->data(), payload->size());
  if (hash.finish() != row.digest ||
      image::crc32(0, payload->data(), payload->size()) != row.crc32) {
    platform::print(p.err(), "check_img_sha256 %s failed\n", entry_name);
    return -1;
  }
  return 0;
}

// One save just before the first erase: no record may describe bytes about
// to go. Each row's record describes its new bytes once they are read back.
// 0, or -1 after the report.
int mark_planned_incomplete(platform::Platform& p, bootenv::EnvStore& env, const UpdatePlan& plan,
                            bootcfg::PartTable* table) {
  size_t indices[image::kEntryCount];
  size_t count = 0;
  for (size_t k = 0; k < image::kEntryCount; ++k) {
    if (!plan.selected[k]) continue;
    const UpdatePlanRow& row = plan.rows[k];
    // A row without a partition name has no record (the read-back refuses it).
    const bool terminated = std::memchr(row.name, '\0', sizeof row.name) != nullptr;
    const int index = terminated ? bootcfg::partition_index(row.name) : -1;
    if (index < 0) continue;
    bool seen = false;  // the boot-loader rows share one partition
    for (size_t i = 0; i < count; ++i) seen = seen || indices[i] == static_cast<size_t>(index);
    if (!seen) indices[count++] = static_cast<size_t>(index);
  }
  if (bootcfg::flprog_mark_incomplete(env, table, std::span(indices, count)) == 0) return 0;
  platform::put(p.err(), "set firmware info  faild!\n");
  return -1;
}

}  // namespace

int32_t execute_plan(platform::Platform& p, bootenv::EnvStore& env,
                     const image::ImageHeader& header, const UpdatePlan& plan, PayloadSource& image,
                     bootcfg::PartTable* table, Progress* progress) {
  if (progress != nullptr) {
    uint64_t planned = 0;
    for (size_t k = 0; k < image::kEntryCount; ++k)
      if (plan.selected[k]) planned += plan.rows[k].size;
    // What was verified already (a file's own pass; a stream is verified as
    // it is written, so nothing), then every planned byte written and read
    // back: a total that counted a stream's verification would hold the
    // percentage at two thirds until the end.
    progress->set_total(progress->done() + 2 * planned);
  }

  // Every row is judged against its partition before the first erase, so a
  // refusal leaves the spare slot as it was.
  for (size_t k = 0; k < image::kEntryCount; ++k) {
    if (!plan.selected[k]) continue;
    const UpdatePlanRow& row = plan.rows[k];
    platform::StringStream refusal;  // told after the row it is about
    if (int r = nand_flash_check_fit(p, row, refusal); r != 0) {
      print_row(p.out(), row);
      platform::put(p.err(), refusal.text().c_str());
      return r | kResultWriteStage | role_bit(row.role);
    }
  }

  bool marked = false;   // the planned rows' records say incomplete
  bool written = false;  // some partition was erased or written
  int32_t last_bit = 0;
  for (size_t k = 0; k < image::kEntryCount; ++k) {
    if (!plan.selected[k]) continue;
    const UpdatePlanRow& row = plan.rows[k];
    const image::ImageEntry& entry = header.entries[k];
    const std::string entry_name(entry.name, entry.name_length());
    print_row(p.out(), row);

    const int32_t bit = role_bit(row.role);
    std::vector<uint8_t> held;
    if (row.role == RowRole::kBootLoader && (row.signed_payload || image.holds_boot_loader()) &&
        hold_payload(p, image, row, entry_name.c_str(), &held) != 0) {
      if (int32_t own = image.failure(); own != 0) return own;
      // Its bytes came whole from a stream but are not the judged ones.
      if (image.holds_boot_loader()) return code(InstallFailure::kStreamCorrupt);
      if (!written) {
        platform::put(p.err(), "Verify update firmware faild!\n");
        return code(InstallFailure::kVerifyFailed);
      }
      return code(FlashFailure::kDigestMismatch) | bit;
    }
    MemorySource memory(held.data(), held.size());
    const bool from_source = held.empty();
    PayloadSource& source = from_source ? static_cast<PayloadSource&>(image) : memory;

    platform::drop_caches(p);
    int32_t r = nand_flash_write_file(p, row, source, progress, [&]() -> int {
      if (marked) return 0;
      if (mark_planned_incomplete(p, env, plan, table) != 0)
        return code(FlashFailure::kRecordNotStored);
      marked = true;
      return 0;
    });
    if (r != 0 && from_source)
      if (int32_t own = image.failure(); own != 0) return own;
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
    const bool ended_reading_image = r == code(FlashFailure::kEndedEarly) && from_source;
    if (r == 0 || ended_reading_image)
      if (int32_t given = image.check_given(row); given != 0)
        return given > 0 ? given | bit : given;
    if (r == code(FlashFailure::kEndedEarly)) report_ended_early(p);
    if (r != 0) return r | kResultWriteStage | bit;
    platform::drop_caches(p);
    r = nand_flash_verify_file(p, env, row, row.crc32, table, progress);
    if (r != 0) return r | bit;
    last_bit = bit;
  }
  // The last read-back took a while: the boot variables switch only to what
  // was judged.
  if (int32_t given = image.finish(); given != 0) return given > 0 ? given | last_bit : given;
  return 0;
}

}  // namespace update
