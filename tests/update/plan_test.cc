// The plan of an installation as data: which image entries go to which
// device under which name, and the refusals decided before anything is
// written.
#include "update/plan.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace update {
namespace {

constexpr uint32_t kInstalledLoader = 0x04020224;  // 4.2.2.36

// Every number differs between entries and fields, so a row filled from the
// wrong entry or field shows.
image::ImageEntry entry(const char* name, uint32_t version, uint32_t offset, uint32_t size,
                        uint32_t seed) {
  image::ImageEntry e;
  std::snprintf(e.name, sizeof e.name, "%s", name);
  e.version = version;
  e.offset = offset;
  e.size = size;
  e.addr = 0x80000000 + seed;
  e.flag = 0x100 + seed;
  e.date = 0x07E60300 + seed;
  e.crc32 = 0xC0C00000 + seed;
  return e;
}

void set_path(bootcfg::MtdDeviceTable& mtd, size_t partition, const char* path) {
  std::snprintf(mtd.rows[partition].path, sizeof mtd.rows[partition].path, "%s", path);
}

struct PlannedRow {
  int index;
  const char* dev;
  const char* name;
};

struct PlanCase {
  const char* name;
  int slot;
  void (*edit_image)(image::ImageHeader&);     // nullptr: the release image
  void (*edit_mtd)(bootcfg::MtdDeviceTable&);  // nullptr: each partition on mtd<index>
  int32_t result;
  const char* err;
  std::vector<PlannedRow> rows;  // the selected rows when planned
};

class PlanTest : public ::testing::TestWithParam<PlanCase> {
 protected:
  PlanTest() {
    // A release: a boot loader equal to the installed one, kernel, file
    // system, the update tool, a boot loader of another memory variant, an
    // older build of the installed one and a spare entry without payload.
    header_.entries[image::kEntryBld] = entry("bld", kInstalledLoader, 0x800, 0x2000, 1);
    header_.entries[image::kEntryKer] = entry("ker", 0x0402020B, 0x2800, 0x22800, 2);
    header_.entries[image::kEntryFs] = entry("fs", 0x28070051, 0x25000, 0x49800, 3);
    header_.entries[image::kEntryCmd] = entry("cmd", 0x00010002, 0x6E800, 0x1000, 4);
    header_.entries[image::kEntryBld2] = entry("bld2", 0x04020328, 0x6F800, 0x1800, 5);
    header_.entries[image::kEntryBld3] = entry("bld3", 0x04020223, 0x71000, 0x2000, 6);
    header_.entries[image::kEntryTool] = entry("tool", 0x00000100, 0, 0, 7);
    std::snprintf(table_.records[bootcfg::kUboot].name, sizeof table_.records[0].name, "uboot");
    table_.records[bootcfg::kUboot].version = kInstalledLoader;
    for (size_t i = 0; i < bootcfg::kPartitionCount; ++i) {
      std::snprintf(mtd_.rows[i].name, sizeof mtd_.rows[i].name, "%s", bootcfg::kPartitionNames[i]);
      std::snprintf(mtd_.rows[i].path, sizeof mtd_.rows[i].path, "/dev/mtd%zu", i);
    }
    std::snprintf(env_devices_.rows[0].path, sizeof env_devices_.rows[0].path, "/dev/mtd1");
    std::snprintf(env_devices_.rows[1].path, sizeof env_devices_.rows[1].path, "/dev/mtd2");
  }

  image::ImageHeader header_;
  bootcfg::PartTable table_ = {};
  bootcfg::MtdDeviceTable mtd_ = {};
  bootenv::BootEnvDeviceTable env_devices_;
  platform::StringStream err_;
};

TEST_P(PlanTest, RowsFromTheImageOntoTheOtherSlot) {
  // Given an image and the camera's tables, the plan selects exactly the
  // expected rows, each filled from its own entry, or is refused as a whole.
  const PlanCase& c = GetParam();
  if (c.edit_image != nullptr) c.edit_image(header_);
  if (c.edit_mtd != nullptr) c.edit_mtd(mtd_);
  UpdatePlan plan;
  std::memset(&plan, 0xA5, sizeof plan);  // nothing may survive from before

  EXPECT_EQ(plan_installation(err_, header_, table_, mtd_, env_devices_, c.slot, &plan), c.result);
  EXPECT_EQ(err_.text(), c.err);
  if (c.result != 0) return;
  std::vector<int> selected;
  for (size_t k = 0; k < image::kEntryCount; ++k) {
    EXPECT_LE(plan.selected[k], 1) << k;
    if (plan.selected[k] != 0) selected.push_back(static_cast<int>(k));
  }
  std::vector<int> expected;
  for (const PlannedRow& r : c.rows) expected.push_back(r.index);
  ASSERT_EQ(selected, expected);
  for (const PlannedRow& r : c.rows) {
    const UpdatePlanRow& row = plan.rows[r.index];
    const image::ImageEntry& e = header_.entries[r.index];
    SCOPED_TRACE(r.name);
    EXPECT_STREQ(row.dev, r.dev);
    EXPECT_STREQ(row.name, r.name);
    EXPECT_EQ(row.offset, e.offset);
    EXPECT_EQ(row.size, e.size);
    EXPECT_EQ(row.flag, e.flag);
    EXPECT_EQ(row.addr, e.addr);
    EXPECT_EQ(row.version, e.version);
    EXPECT_EQ(row.date, e.date);
    EXPECT_EQ(row.pad, 1);
    EXPECT_EQ(row.crc32, e.crc32);
    EXPECT_EQ(row.role, r.index == image::kEntryKer  ? RowRole::kKernel
                        : r.index == image::kEntryFs ? RowRole::kFileSystem
                                                     : RowRole::kBootLoader);
    EXPECT_FALSE(row.signed_payload);
  }
}

TEST_F(PlanTest, SignedRowsCarryTheirEntrysDigest) {
  // Given a verified signature, each row holds its own entry's digest, so a
  // row checked against another entry's shows.
  header_.entries[image::kEntryBld3].version = kInstalledLoader + 2;
  image::SignatureBlock signature{};
  for (size_t k = 0; k < image::kEntryCount; ++k)
    signature.digests[k].fill(static_cast<uint8_t>(k + 1));
  UpdatePlan plan;
  ASSERT_EQ(plan_installation(err_, header_, table_, mtd_, env_devices_, 1, &plan, &signature), 0);
  for (size_t k : {image::kEntryKer, image::kEntryFs, image::kEntryBld3}) {
    EXPECT_TRUE(plan.rows[k].signed_payload) << k;
    EXPECT_EQ(plan.rows[k].digest, signature.digests[k]) << k;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Plans, PlanTest,
    ::testing::Values(
        PlanCase{.name = "Slot1",
                 .slot = 1,
                 .edit_image = nullptr,
                 .edit_mtd = nullptr,
                 .result = 0,
                 .err = "",
                 .rows = {{1, "/dev/mtd4", "ker2"}, {2, "/dev/mtd6", "fs2"}}},
        PlanCase{.name = "Slot2",
                 .slot = 2,
                 .edit_image = nullptr,
                 .edit_mtd = nullptr,
                 .result = 0,
                 .err = "",
                 .rows = {{1, "/dev/mtd3", "ker1"}, {2, "/dev/mtd5", "fs1"}}},
        // bld2 is another memory variant and stays; bld3 goes to the boot
        // loader's device under the installed record's name.
        PlanCase{
            .name = "NewerBootLoaderOfTheInstalledVariant",
            .slot = 1,
            .edit_image =
                [](image::ImageHeader& h) {
                  h.entries[image::kEntryBld3].version = kInstalledLoader + 2;
                },
            .edit_mtd = nullptr,
            .result = 0,
            .err = "",
            .rows = {{1, "/dev/mtd4", "ker2"}, {2, "/dev/mtd6", "fs2"}, {5, "/dev/mtd0", "uboot"}}},
        // Two that qualify would write the boot loader twice, the second
        // time after the slot: refused before anything is written.
        PlanCase{.name = "TwoBootLoadersQualify",
                 .slot = 1,
                 .edit_image =
                     [](image::ImageHeader& h) {
                       h.entries[image::kEntryBld].version = kInstalledLoader + 1;
                       h.entries[image::kEntryBld3].version = kInstalledLoader + 2;
                     },
                 .edit_mtd = nullptr,
                 .result = -4,
                 .err = "Update entries 0 and 5 both write uboot (/dev/mtd0)!\n",
                 .rows = {}},
        PlanCase{.name = "NoFileSystem",
                 .slot = 1,
                 .edit_image = [](image::ImageHeader& h) { h.entries[image::kEntryFs].size = 0; },
                 .edit_mtd = nullptr,
                 .result = -10,
                 .err = "No filesys image!\n",
                 .rows = {}},
        PlanCase{
            .name = "NoKernel",
            .slot = 1,
            .edit_image = [](image::ImageHeader& h) { h.entries[image::kEntryKer].offset = 0; },
            .edit_mtd = nullptr,
            .result = -9,
            .err = "No filesys image!\n",
            .rows = {}},
        // Verification skipped it, so its payload was never checked.
        PlanCase{
            .name = "UnnamedKernel",
            .slot = 1,
            .edit_image = [](image::ImageHeader& h) { h.entries[image::kEntryKer].name[0] = 0; },
            .edit_mtd = nullptr,
            .result = -2,
            .err = "Entry 1 has no name and was not verified!\n"
                   "Verify update firmware faild!\n",
            .rows = {}},
        PlanCase{.name = "UnnamedNewerBootLoader",
                 .slot = 2,
                 .edit_image =
                     [](image::ImageHeader& h) {
                       h.entries[image::kEntryBld2].version = kInstalledLoader + 1;
                       h.entries[image::kEntryBld2].name[0] = 0;
                     },
                 .edit_mtd = nullptr,
                 .result = -2,
                 .err = "Entry 4 has no name and was not verified!\n"
                        "Verify update firmware faild!\n",
                 .rows = {}},
        // An entry that is not planned never reaches the flash.
        PlanCase{
            .name = "UnnamedEntryNotPlanned",
            .slot = 1,
            .edit_image = [](image::ImageHeader& h) { h.entries[image::kEntryCmd].name[0] = 0; },
            .edit_mtd = nullptr,
            .result = 0,
            .err = "",
            .rows = {{1, "/dev/mtd4", "ker2"}, {2, "/dev/mtd6", "fs2"}}},
        // /proc/mtd names are matched as substrings: "ker1ker2" puts ker2 on
        // the running kernel's device.
        PlanCase{.name = "KernelOntoTheRunningKernel",
                 .slot = 1,
                 .edit_image = nullptr,
                 .edit_mtd =
                     [](bootcfg::MtdDeviceTable& m) { set_path(m, bootcfg::kKer2, "/dev/mtd3"); },
                 .result = -4,
                 .err = "Update target is a partition of the running system!\n",
                 .rows = {}},
        PlanCase{
            .name = "FileSystemOntoTheRunningFileSystem",
            .slot = 1,
            .edit_image = nullptr,
            .edit_mtd = [](bootcfg::MtdDeviceTable& m) { set_path(m, bootcfg::kFs2, "/dev/mtd5"); },
            .result = -4,
            .err = "Update target is a partition of the running system!\n",
            .rows = {}},
        PlanCase{
            .name = "FileSystemOntoTheRunningFileSystemSlot2",
            .slot = 2,
            .edit_image = nullptr,
            .edit_mtd = [](bootcfg::MtdDeviceTable& m) { set_path(m, bootcfg::kFs1, "/dev/mtd6"); },
            .result = -4,
            .err = "Update target is a partition of the running system!\n",
            .rows = {}},
        // "uboot ker2"
        PlanCase{.name = "KernelOntoTheBootLoader",
                 .slot = 1,
                 .edit_image = nullptr,
                 .edit_mtd =
                     [](bootcfg::MtdDeviceTable& m) { set_path(m, bootcfg::kKer2, "/dev/mtd0"); },
                 .result = -4,
                 .err = "Update target ker2 and uboot are one device /dev/mtd0!\n",
                 .rows = {}},
        // "uboot ker2" with a boot loader planned: its row comes first.
        PlanCase{.name = "BootLoaderAndKernelOnOneDevice",
                 .slot = 1,
                 .edit_image =
                     [](image::ImageHeader& h) {
                       h.entries[image::kEntryBld].version = kInstalledLoader + 1;
                     },
                 .edit_mtd =
                     [](bootcfg::MtdDeviceTable& m) { set_path(m, bootcfg::kKer2, "/dev/mtd0"); },
                 .result = -4,
                 .err = "Update target uboot and ker2 are one device /dev/mtd0!\n",
                 .rows = {}},
        // "env2fs2"
        PlanCase{
            .name = "FileSystemOntoTheEnvironment",
            .slot = 1,
            .edit_image = nullptr,
            .edit_mtd = [](bootcfg::MtdDeviceTable& m) { set_path(m, bootcfg::kFs2, "/dev/mtd2"); },
            .result = -4,
            .err = "Update target fs2 and env2 are one device /dev/mtd2!\n",
            .rows = {}},
        // /proc/mtd lists no env1, but the environment is saved to mtd1.
        PlanCase{.name = "KernelOntoTheEnvironmentDevice",
                 .slot = 2,
                 .edit_image = nullptr,
                 .edit_mtd =
                     [](bootcfg::MtdDeviceTable& m) {
                       set_path(m, bootcfg::kEnv1, "/dev/");
                       set_path(m, bootcfg::kKer1, "/dev/mtd1");
                     },
                 .result = -4,
                 .err = "Update target ker1 is the boot environment device /dev/mtd1!\n",
                 .rows = {}},
        // Unlisted partitions share the bare "/dev/" and are no collision:
        // the writer cannot open it.
        PlanCase{.name = "KernelAndSpareNotListed",
                 .slot = 1,
                 .edit_image = nullptr,
                 .edit_mtd =
                     [](bootcfg::MtdDeviceTable& m) {
                       set_path(m, bootcfg::kKer2, "/dev/");
                       set_path(m, 9, "/dev/");
                     },
                 .result = 0,
                 .err = "",
                 .rows = {{1, "/dev/", "ker2"}, {2, "/dev/mtd6", "fs2"}}}),
    [](const auto& info) { return std::string(info.param.name); });

struct RuleCase {
  const char* name;
  uint32_t installed;
  uint32_t offered;
  bool payload;
  bool qualifies;
};

class BootLoaderRuleTest : public ::testing::TestWithParam<RuleCase> {};

TEST_P(BootLoaderRuleTest, OnlyANewerBuildOfTheInstalledVariant) {
  const RuleCase& c = GetParam();
  image::ImageEntry entry;
  entry.version = c.offered;
  entry.offset = c.payload ? 2048 : 0;
  entry.size = 2048;
  bootcfg::FirmwareRecord record = {};
  record.version = c.installed;
  EXPECT_EQ(bootloader_entry_qualifies(entry, record), c.qualifies);
}

INSTANTIATE_TEST_SUITE_P(
    Rule, BootLoaderRuleTest,
    ::testing::Values(RuleCase{"NewerBuild", 0x04020224, 0x04020225, true, true},
                      RuleCase{"OtherVariant", 0x04020224, 0x04020328, true, false},
                      RuleCase{"SameBuild", 0x04020224, 0x04020224, true, false},
                      RuleCase{"OlderBuild", 0x04020224, 0x04020223, true, false},
                      RuleCase{"NewerWithoutPayload", 0x04020224, 0x04020225, false, false},
                      RuleCase{"NoRecordVariantZero", 0, 0x04020005, true, true},
                      RuleCase{"NoRecordOtherVariant", 0, 0x04020205, true, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace update
