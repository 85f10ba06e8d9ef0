// An installation refuses, before anything is written, a camera whose boot
// command names the slot about to be overwritten, or whose partition list
// points a target at a device that holds something else.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bootenv/bootenv.h"
#include "platform/sim/sim_platform.h"
#include "tests/support/sim_camera.h"
#include "tests/update/update_test_support.h"
#include "update/update_firmware.h"

namespace update {
namespace {

using update_testing::Component;
using update_testing::payload_bytes;

// Kernel and file system, and a boot loader that is a newer build of the
// installed 4.2.2.36 only when asked for.
std::vector<Component> image(bool newer_loader) {
  return {{0, "bld", newer_loader ? "4.2.2.37" : "4.2.2.36", payload_bytes(5000, 4)},
          {1, "ker", "4.2.2.11", payload_bytes(140000, 2)},
          {2, "fs", "40.7.0.81", payload_bytes(300000, 3)}};
}

class BootTargetTest : public update_testing::InstallTest {
 protected:
  void make(const std::vector<std::string>& camera_args, bool newer_loader = false) {
    InstallTest::make(camera_args, image(newer_loader));
  }
  // In /proc/mtd, the first `from` becomes `to`.
  void edit_proc_mtd(const std::string& from, const std::string& to) {
    std::string mtd = root_.read("proc/mtd");
    size_t at = mtd.find(from);
    ASSERT_NE(at, std::string::npos) << mtd;
    root_.write("proc/mtd", mtd.replace(at, from.size(), to));
  }
};

struct BootcmdCase {
  const char* name;
  int slot;
  std::string bootcmd;
  const char* err;
};

class BootcmdMismatchTest : public BootTargetTest,
                            public ::testing::WithParamInterface<BootcmdCase> {};

TEST_P(BootcmdMismatchTest, RefusedBeforeAnythingIsWritten) {
  // Given bootargs and the kernel command line on one slot but bootcmd not
  // naming that slot's kernel, the kernel the boot loader loads next would be
  // erased: the installation is refused and the camera left as it was.
  const BootcmdCase& c = GetParam();
  make({"--slot", std::to_string(c.slot), "--set", "bootcmd=" + c.bootcmd});

  EXPECT_EQ(install(), -4);
  EXPECT_EQ(err_.text(), c.err);
  std::string fs_line = "  current is fs" + std::to_string(c.slot) + " \n";
  EXPECT_NE(out_.text().find(fs_line), std::string::npos) << out_.text();
  EXPECT_EQ(out_.text().find("  current is ker"), std::string::npos) << out_.text();
  expect_nothing_written();
}

INSTANTIATE_TEST_SUITE_P(
    Bootcmd, BootcmdMismatchTest,
    ::testing::Values(BootcmdCase{.name = "Slot1BootingKer2",
                                  .slot = 1,
                                  .bootcmd = "nand read 0x82000000 ker2 0x400000; bootm 0x82000000",
                                  .err = "bootcmd ker2 mismatch cur fs1!\n"},
                      BootcmdCase{.name = "Slot2BootingKer1",
                                  .slot = 2,
                                  .bootcmd = "nand read 0x82000000 ker1 0x400000; bootm 0x82000000",
                                  .err = "bootcmd ker1 mismatch cur fs2!\n"},
                      // Only the first "ker" counts, as for the boot loader's slot choice.
                      BootcmdCase{.name = "FirstKernelNameCounts",
                                  .slot = 1,
                                  .bootcmd = "nand read 0x82000000 kernel 0x400000; run ker1",
                                  .err = "bootcmd kern mismatch cur fs1!\n"},
                      // The character is shown escaped when it would not be seen.
                      BootcmdCase{.name = "KerEndsTheCommand",
                                  .slot = 1,
                                  .bootcmd = "nand read 0x82000000 ker",
                                  .err = "bootcmd ker\\x00 mismatch cur fs1!\n"},
                      BootcmdCase{.name = "KerFollowedByABlank",
                                  .slot = 2,
                                  .bootcmd = "nand read 0x82000000 ker 0x400000",
                                  .err = "bootcmd ker\\x20 mismatch cur fs2!\n"}),
    [](const auto& info) { return std::string(info.param.name); });

struct MapCase {
  const char* name;
  const char* from;  // text replaced in /proc/mtd
  const char* to;
  bool newer_loader;
  int32_t result;
  const char* err;
};

class PartitionMapTest : public BootTargetTest, public ::testing::WithParamInterface<MapCase> {};

TEST_P(PartitionMapTest, NoTargetSharesAnotherPartitionsDevice) {
  // Given a camera running slot 1 whose /proc/mtd names overlap, a target
  // that resolves to the device of another partition, or of the environment,
  // is refused before the first flash operation.
  const MapCase& c = GetParam();
  make({"--slot", "1"}, c.newer_loader);
  edit_proc_mtd(c.from, c.to);

  EXPECT_EQ(install(), c.result);
  EXPECT_EQ(err_.text(), c.err);
  expect_nothing_written();
}

INSTANTIATE_TEST_SUITE_P(
    Maps, PartitionMapTest,
    ::testing::Values(MapCase{.name = "KernelOntoTheBootLoader",
                              .from = "\"uboot\"",
                              .to = "\"uboot ker2\"",
                              .newer_loader = false,
                              .result = -4,
                              .err = "Update target ker2 and uboot are one device /dev/mtd0!\n"},
                      MapCase{.name = "BootLoaderAndKernelOnOneDevice",
                              .from = "\"uboot\"",
                              .to = "\"uboot ker2\"",
                              .newer_loader = true,
                              .result = -4,
                              .err = "Update target uboot and ker2 are one device /dev/mtd0!\n"},
                      MapCase{.name = "FileSystemOntoTheEnvironment",
                              .from = "\"env2\"",
                              .to = "\"env2fs2\"",
                              .newer_loader = false,
                              .result = -4,
                              .err = "Update target fs2 and env2 are one device /dev/mtd2!\n"},
                      MapCase{.name = "KernelAndFileSystemOnOneDevice",
                              .from = "\"ker2\"",
                              .to = "\"ker2fs2\"",
                              .newer_loader = false,
                              .result = -4,
                              .err = "Update target ker2 and fs2 are one device /dev/mtd4!\n"},
                      // /proc/mtd lists no env1, but the environment is saved to mtd1.
                      MapCase{
                          .name = "KernelOntoTheEnvironmentDevice",
                          .from = "\"env1\"",
                          .to = "\"ker2\"",
                          .newer_loader = false,
                          .result = -4,
                          .err = "Update target ker2 is the boot environment device /dev/mtd1!\n"},
                      MapCase{.name = "KernelOntoTheRunningKernel",
                              .from = "\"ker1\"",
                              .to = "\"ker1ker2\"",
                              .newer_loader = false,
                              .result = -4,
                              .err = "Update target is a partition of the running system!\n"},
                      // An unlisted target is no collision: the writer cannot open it.
                      MapCase{.name = "KernelNotListed",
                              .from = "\"ker2\"",
                              .to = "\"spare\"",
                              .newer_loader = false,
                              .result = 0xA02,
                              .err = "open flash: Is a directory\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(BootTargetTest, ConsistentCameraWithAllPartitionsListedInstalls) {
  // Given the normal map, a newer boot loader and matching boot variables,
  // every target is written and nothing is refused.
  make({"--slot", "1"}, true);
  EXPECT_EQ(install(), 0) << err_.text();
  EXPECT_EQ(err_.text(), "");
  std::string log = root_.read("flash.log");
  for (const char* dev : {"/dev/mtd0 ", "/dev/mtd4 ", "/dev/mtd6 "})
    EXPECT_NE(log.find(dev), std::string::npos) << dev;
  for (const char* dev : {"/dev/mtd3 ", "/dev/mtd5 "})
    EXPECT_EQ(log.find(dev), std::string::npos) << dev;
}

}  // namespace
}  // namespace update
