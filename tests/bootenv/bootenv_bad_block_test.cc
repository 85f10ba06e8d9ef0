// A chip erase block gone bad behind the first one of env1 or env2. The
// store erases a copy's whole 512 KiB range at once, and refuses before the
// erase when any chip block in it is bad, so that device is no longer
// written: a save must still leave the new values where the next run loads
// them, and fail when it could not.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "bootenv/bootenv.h"
#include "platform/sim/sim_platform.h"
#include "tests/bootenv/env_flash_fixture.h"

namespace {

using env_testing::copy_image;
using env_testing::entries;
using env_testing::kCopySize;
using env_testing::kEraseBlock;
using env_testing::kPartitionSize;

struct BadBlockCase {
  const char* case_name;
  bool on_current;  // the bad block lies on the current copy's device, else on the target's
  const char* bad;  // the chip's bad erase block, counted from 0
};

class EnvBadSecondBlockTest : public env_testing::EnvFlashTest,
                              public ::testing::WithParamInterface<BadBlockCase> {};

TEST_P(EnvBadSecondBlockTest, TheSavedValuesSurviveInTheOtherCopy) {
  const BadBlockCase& c = GetParam();
  // env1 is current (counter 7), env2 the older target (counter 6).
  const std::string old_current = copy_image(entries({"a=1", "keep=yes"}), 7);
  const std::string old_target = copy_image(entries({"a=0", "keep=yes"}), 6);
  make_device(1, old_current, c.on_current ? c.bad : "");
  make_device(2, old_target, c.on_current ? "" : c.bad);
  const std::string bad_device = flash(c.on_current ? 1 : 2);
  ASSERT_EQ(bootenv::bootenv_load(store_), 0);
  ASSERT_EQ(store_.current_copy(), 0);
  ASSERT_EQ(err_.text(), "") << "the copy itself reads whole";

  const int result = bootenv::bootenv_assign(store_, "a", "2");
  const int bad_n = c.on_current ? 1 : 2;
  EXPECT_EQ(flash(bad_n), bad_device) << "the device with the bad block is left as it was";
  if (c.on_current) {
    // The target took the new values first; the save still reports the
    // current copy it could not write.
    EXPECT_EQ(result, -1);
    EXPECT_EQ(err_.text(),
              "MTD erase error on /dev/mtd1: Input/output error\n"
              "Error: can't write fw_env to flash\n");
    EXPECT_EQ(copy_on(2), copy_image(entries({"keep=yes", "a=2"}), 8));
  } else {
    EXPECT_EQ(result, 0);
    EXPECT_EQ(err_.text(), "MTD erase error on /dev/mtd2: Input/output error\n");
    // The current copy keeps the counter that leads the old target.
    EXPECT_EQ(copy_on(1), copy_image(entries({"keep=yes", "a=2"}), 7));
    EXPECT_EQ(flash(1).substr(kCopySize), std::string(kPartitionSize - kCopySize, '\x11'));
  }

  const auto next = reload("a");
  EXPECT_EQ(next.current_copy, c.on_current ? 1 : 0);
  EXPECT_EQ(next.value, "2");
}

INSTANTIATE_TEST_SUITE_P(
    Blocks, EnvBadSecondBlockTest,
    ::testing::Values(
        BadBlockCase{.case_name = "TargetInsideTheCopy", .on_current = false, .bad = "1"},
        BadBlockCase{.case_name = "TargetBehindTheCopy", .on_current = false, .bad = "3"},
        BadBlockCase{.case_name = "CurrentInsideTheCopy", .on_current = true, .bad = "1"},
        BadBlockCase{.case_name = "CurrentBehindTheCopy", .on_current = true, .bad = "2"}),
    [](const auto& info) { return std::string(info.param.case_name); });

// An erase as the kernel's NAND driver makes it: block by block, stopping
// with EIO at the first bad one, the good ones in front of it erased.
class KernelEraseSim : public platform::sim::SimPlatform {
 public:
  using SimPlatform::SimPlatform;
  int mtd_erase(int fd, const platform::EraseRange& range) override {
    for (uint32_t at = range.start; at < range.start + range.length; at += kEraseBlock) {
      if (mtd_get_bad_block(fd, at) != 0) {
        errno = EIO;
        return -1;
      }
      if (SimPlatform::mtd_erase(fd, {at, static_cast<uint32_t>(kEraseBlock)}) != 0) return -1;
    }
    return 0;
  }
};

struct EraseModelCase {
  const char* case_name;
  bool kernel;  // erases as Linux does, else the flash refuses the whole erase
};

class EnvBothDevicesBadTest : public env_testing::EnvFlashTest,
                              public ::testing::WithParamInterface<EraseModelCase> {};

TEST_P(EnvBothDevicesBadTest, TheSetFailsAndTheOldValuesStay) {
  // Given a bad block behind both copies, nothing can be saved: the set
  // fails, neither device is touched, and the next run (and the boot
  // loader) still finds the old values.
  make_device(1, copy_image(entries({"a=1"}), 7), "2");
  make_device(2, copy_image(entries({"a=0"}), 6), "3");
  const std::string before[2] = {flash(1), flash(2)};
  KernelEraseSim kernel(root_.path(), out_, err_);
  bootenv::EnvStore kernel_store(kernel);
  bootenv::EnvStore& store = GetParam().kernel ? kernel_store : store_;
  ASSERT_EQ(bootenv::bootenv_load(store), 0);

  EXPECT_EQ(bootenv::bootenv_assign(store, "a", "2"), -1);
  EXPECT_EQ(err_.text(),
            "MTD erase error on /dev/mtd2: Input/output error\n"
            "MTD erase error on /dev/mtd1: Input/output error\n"
            "Error: can't write fw_env to flash\n");
  EXPECT_EQ(flash(1), before[0]);
  EXPECT_EQ(flash(2), before[1]);
  EXPECT_EQ(reload("a").value, "1");
}

INSTANTIATE_TEST_SUITE_P(
    EraseModels, EnvBothDevicesBadTest,
    ::testing::Values(EraseModelCase{.case_name = "WholeEraseRefused", .kernel = false},
                      EraseModelCase{.case_name = "LinuxErasesUpToTheBadBlock", .kernel = true}),
    [](const auto& info) { return std::string(info.param.case_name); });

}  // namespace
