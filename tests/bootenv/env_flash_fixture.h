// Test support for the environment store: copies built byte by byte, and a
// fixture on the camera's own NAND layout (env1 and env2 of four 128 KiB
// erase blocks each) with a fresh load of what the flash holds, as the next
// run makes it.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>

#include "bootenv/bootenv.h"
#include "image/crc32.h"
#include "image/le.h"
#include "platform/output.h"
#include "platform/sim/sim_platform.h"
#include "tests/support/sim_camera.h"

namespace env_testing {

inline constexpr size_t kCopySize = bootenv::kEnvCopySize;
inline constexpr size_t kDataSize = kCopySize - 5;
inline constexpr size_t kEraseBlock = 0x20000;  // the chip's erase block
inline constexpr size_t kPartitionSize = 4 * kEraseBlock;

// A data area: each entry with its NUL, then the end-of-list NUL.
inline std::string entries(std::initializer_list<std::string> list) {
  std::string data;
  for (const std::string& entry : list) data += entry + '\0';
  return data + '\0';
}

// The CRC a copy stores in its first four bytes.
inline uint32_t stored_crc(const std::string& copy) {
  return image::load_le32(reinterpret_cast<const uint8_t*>(copy.data()));
}

// One copy as it lies on flash: CRC over the whole data area, flag, data.
// The data area is padded with `pad`, which the CRC covers too; `crc_ok`
// false stores a CRC that does not match.
inline std::string copy_image(const std::string& data, uint8_t flag, bool crc_ok = true,
                              char pad = '\0') {
  std::string image(kCopySize, pad);
  image.replace(5, data.size(), data);
  image[4] = static_cast<char>(flag);
  uint32_t crc = image::crc32(0, image.data() + 5, kDataSize);
  if (!crc_ok) crc ^= 0x00010000;
  image::store_le32(reinterpret_cast<uint8_t*>(image.data()), crc);
  return image;
}

class EnvFlashTest : public ::testing::Test {
 protected:
  static std::string device(int n) { return "dev/mtd" + std::to_string(n); }
  static std::string path(int n) { return "/dev/mtd" + std::to_string(n); }

  // Device n (1 or 2) holds `copy`, then bytes of its own up to the end;
  // `bad` is the geometry's bad-block list ("" for none).
  void make_device(int n, const std::string& copy, const std::string& bad = "") {
    std::string flash(kPartitionSize, "\x11\x22"[n - 1]);
    flash.replace(0, copy.size(), copy);
    root_.write(device(n), flash);
    std::string geometry = "type=nand\nerasesize=131072\nwritesize=2048\noobsize=64\n";
    if (!bad.empty()) geometry += "bad=" + bad + "\n";
    root_.write(device(n) + ".geometry", geometry);
  }
  std::string flash(int n) const { return root_.read(device(n)); }
  std::string copy_on(int n) const { return flash(n).substr(0, kCopySize); }

  // From here on the camera fails what `rules` (lines as R/faults holds
  // them) say; a platform made later sees none.
  void inject(const std::string& rules) {
    root_.write("faults", rules);
    sim_.reload_faults();
    std::remove(root_.file("faults").c_str());
  }

  // The environment as the next run loads it from flash: its current copy
  // and the value of `name`, or nullopt when it does not load.
  struct Reloaded {
    int current_copy = -1;
    std::optional<std::string> value;
  };
  Reloaded reload(const char* name) {
    platform::StringStream out;
    platform::StringStream err;
    platform::sim::SimPlatform fresh(root_.path(), out, err);
    bootenv::EnvStore store(fresh);
    if (bootenv::bootenv_load(store) != 0) return {};
    return {store.current_copy(), bootenv::bootenv_lookup(store, name)};
  }

  testing_support::TempDir root_;
  platform::StringStream out_;
  platform::StringStream err_;
  platform::sim::SimPlatform sim_{root_.path(), out_, err_};
  bootenv::EnvStore store_{sim_};
};

}  // namespace env_testing
