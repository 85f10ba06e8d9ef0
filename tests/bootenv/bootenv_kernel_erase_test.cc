// The Linux kernel erases the good blocks in front of a bad one before it
// refuses an erase across it; a set that cannot be saved must still leave
// the old values where the next run and the boot loader find them.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "bootenv/bootenv.h"
#include "platform/sim/sim_platform.h"
#include "tests/bootenv/env_flash_fixture.h"

namespace {

using env_testing::copy_image;
using env_testing::entries;
using env_testing::kEraseBlock;

// An erase as the kernel's NAND driver makes it: block by block, stopping
// with EIO at the first bad one.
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

class EnvKernelEraseTest : public env_testing::EnvFlashTest {
 protected:
  KernelEraseSim kernel_{root_.path(), out_, err_};
  bootenv::EnvStore kernel_store_{kernel_};
};

TEST_F(EnvKernelEraseTest, BothDevicesBadKeepTheOldValues) {
  make_device(1, copy_image(entries({"a=1"}), 7), "2");
  make_device(2, copy_image(entries({"a=0"}), 6), "3");
  ASSERT_EQ(bootenv::bootenv_load(kernel_store_), 0);

  EXPECT_EQ(bootenv::bootenv_assign(kernel_store_, "a", "2"), -1);
  EXPECT_EQ(reload("a").value, "1");
}

}  // namespace
