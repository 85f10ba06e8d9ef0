#include "update/plan.h"

#include <cstring>
#include <string_view>

#include "image/entry_text.h"
#include "update/result.h"

namespace update {
namespace {

constexpr const char* kNoDevice = "/dev/";  // a partition /proc/mtd does not list

template <size_t N, size_t M>
void copy_field(char (&to)[N], const char (&from)[M]) {
  size_t length = strnlen(from, M);
  if (length >= N) length = N - 1;
  std::memcpy(to, from, length);
  to[length] = '\0';
}

RowRole role_of(size_t index) {
  switch (index) {
    case image::kEntryKer:
      return RowRole::kKernel;
    case image::kEntryFs:
      return RowRole::kFileSystem;
    default:
      return RowRole::kBootLoader;
  }
}

void select_row(UpdatePlan* plan, int index, const char (&dev)[32], const char (&name)[32],
                const image::ImageEntry& entry, const image::SignatureBlock* signature) {
  plan->selected[index] = 1;
  UpdatePlanRow& row = plan->rows[index];
  copy_field(row.dev, dev);
  copy_field(row.name, name);
  row.offset = entry.offset;
  row.size = entry.size;
  row.flag = entry.flag;
  row.addr = entry.addr;
  row.version = entry.version;
  row.date = entry.date;
  row.pad = 1;
  row.role = role_of(static_cast<size_t>(index));
  row.crc32 = entry.crc32;
  row.signed_payload = signature != nullptr;
  row.digest = signature != nullptr ? signature->digests[index] : image::Digest{};
}

// The partition of the MTD table that plan row `index` writes.
size_t target_partition(size_t index, int slot) {
  switch (index) {
    case image::kEntryKer:
      return slot == 1 ? bootcfg::kKer2 : bootcfg::kKer1;
    case image::kEntryFs:
      return slot == 1 ? bootcfg::kFs2 : bootcfg::kFs1;
    default:
      return bootcfg::kUboot;
  }
}

// Refuses a plan that would write a device holding something else: /proc/mtd
// names are matched as substrings, so an overlapping name can point a target
// at the running slot, the boot loader, another target or the environment.
// A target /proc/mtd does not list is left to the writer, which cannot open
// it. 0, or kBootConfigRefused after saying which devices meet.
int32_t check_target_devices(platform::Stream& err, const UpdatePlan& plan,
                             const bootcfg::MtdDeviceTable& mtd,
                             const bootenv::BootEnvDeviceTable& env_devices, int slot) {
  const size_t running[] = {slot == 1 ? bootcfg::kKer1 : bootcfg::kKer2,
                            slot == 1 ? bootcfg::kFs1 : bootcfg::kFs2};
  for (size_t k = 0; k < image::kEntryCount; ++k) {
    if (!plan.selected[k]) continue;
    const char* dev = plan.rows[k].dev;
    if (std::strcmp(dev, kNoDevice) == 0) continue;
    for (size_t i : running) {
      if (std::strcmp(mtd.rows[i].path, dev) == 0) {
        platform::put(err, "Update target is a partition of the running system!\n");
        return code(InstallFailure::kBootConfigRefused);
      }
    }
    size_t target = target_partition(k, slot);
    for (size_t i = 0; i < bootcfg::kPartitionCount; ++i) {
      if (i != target && std::strcmp(mtd.rows[i].path, dev) == 0) {
        platform::print(err, "Update target %s and %s are one device %s!\n", mtd.rows[target].name,
                        mtd.rows[i].name, dev);
        return code(InstallFailure::kBootConfigRefused);
      }
    }
    // The environment's own devices, whatever /proc/mtd calls them.
    for (const bootenv::BootEnvDevice& copy : env_devices.rows) {
      std::string_view path(copy.path, strnlen(copy.path, sizeof copy.path));
      if (!path.empty() && path == dev) {
        platform::print(err, "Update target %s is the boot environment device %s!\n",
                        mtd.rows[target].name, dev);
        return code(InstallFailure::kBootConfigRefused);
      }
    }
  }
  // Rows for one partition (two boot loaders that both qualify): the second
  // write would come after the slot's and widen the window in which a power
  // cut leaves the camera without a boot loader.
  for (size_t k = 0; k < image::kEntryCount; ++k) {
    if (!plan.selected[k] || std::strcmp(plan.rows[k].dev, kNoDevice) == 0) continue;
    for (size_t j = k + 1; j < image::kEntryCount; ++j) {
      if (plan.selected[j] && std::strcmp(plan.rows[j].dev, plan.rows[k].dev) == 0) {
        platform::print(err, "Update entries %zu and %zu both write %s (%s)!\n", k, j,
                        plan.rows[k].name, plan.rows[k].dev);
        return code(InstallFailure::kBootConfigRefused);
      }
    }
  }
  return 0;
}

}  // namespace

bool bootloader_entry_qualifies(const image::ImageEntry& entry,
                                const bootcfg::FirmwareRecord& uboot_record) {
  // The third version number tells the memory variant; only a newer build of
  // the variant that is installed may replace it.
  return entry.has_payload() &&
         image::version_part(entry.version, 2) == image::version_part(uboot_record.version, 2) &&
         entry.version > uboot_record.version;
}

int32_t plan_installation(platform::Stream& err, const image::ImageHeader& header,
                          const bootcfg::PartTable& table, const bootcfg::MtdDeviceTable& mtd,
                          const bootenv::BootEnvDeviceTable& env_devices, int slot,
                          UpdatePlan* plan, const image::SignatureBlock* signature) {
  *plan = {};
  const bootcfg::FirmwareRecord& uboot = table.records[bootcfg::kUboot];
  for (int k : {image::kEntryBld, image::kEntryBld2, image::kEntryBld3})
    if (bootloader_entry_qualifies(header.entries[k], uboot))
      select_row(plan, k, mtd.rows[bootcfg::kUboot].path, uboot.name, header.entries[k], signature);
  if (!header.entries[image::kEntryFs].has_payload()) {
    platform::put(err, "No filesys image!\n");
    return code(InstallFailure::kNoFileSystem);
  }
  const bootcfg::MtdDevice& fs = mtd.rows[target_partition(image::kEntryFs, slot)];
  select_row(plan, image::kEntryFs, fs.path, fs.name, header.entries[image::kEntryFs], signature);
  if (!header.entries[image::kEntryKer].has_payload()) {
    platform::put(err, "No filesys image!\n");
    return code(InstallFailure::kNoKernel);
  }
  const bootcfg::MtdDevice& ker = mtd.rows[target_partition(image::kEntryKer, slot)];
  select_row(plan, image::kEntryKer, ker.path, ker.name, header.entries[image::kEntryKer],
             signature);

  // Verification covers named entries only: a payload without a name was
  // never checked and must not reach the flash.
  for (size_t k = 0; k < image::kEntryCount; ++k) {
    if (plan->selected[k] && !header.entries[k].named()) {
      platform::print(err, "Entry %zu has no name and was not verified!\n", k);
      platform::put(err, "Verify update firmware faild!\n");
      return code(InstallFailure::kVerifyFailed);
    }
  }
  return check_target_devices(err, *plan, mtd, env_devices, slot);
}

}  // namespace update
