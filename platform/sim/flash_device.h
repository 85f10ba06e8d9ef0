// The flash chip of a simulated MTD device: its geometry, bad blocks and
// the rules of erasing and programming, on the bytes of a host file.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/platform.h"
#include "platform/sim/geometry.h"

namespace platform::sim {

// One flash device. Requests fail as the MTD character device's do: -1 with
// errno. Whether the caller's descriptor may change flash, fault rules and
// the trace are the caller's business.
class FlashDevice {
 public:
  // `fd`: a read-write host descriptor on the contents, `size` bytes (whole
  // erase blocks), owned from here on; -1 leaves a device that can only be
  // asked about (erasing and programming fail with EACCES).
  FlashDevice(Geometry geometry, uint32_t size, int fd);
  ~FlashDevice();
  FlashDevice(FlashDevice&& other) noexcept;
  FlashDevice& operator=(FlashDevice&& other) noexcept;
  FlashDevice(const FlashDevice&) = delete;
  FlashDevice& operator=(const FlashDevice&) = delete;

  const Geometry& geometry() const { return geometry_; }
  uint32_t size() const { return size_; }

  // MEMGETINFO.
  void info(MtdInfo* info) const;
  // MEMGETBADBLOCK: 1 bad, 0 good (always on NOR); EINVAL past the end.
  int bad_block(int64_t offset) const;
  // How many of `count` bytes from `offset` a read returns: cut at the end.
  size_t readable(int64_t offset, size_t count) const;
  // MEMERASE: whole erase blocks inside the device (EINVAL), none of them
  // bad (EIO); the bytes become 0xFF. `torn`: the power goes meanwhile and
  // only the first half of the blocks (at least one) is erased.
  int erase(uint32_t start, uint32_t length, bool torn);
  // Programs `count` bytes at `offset` (cut at the end; ENOSPC at or past
  // it): each byte becomes old AND new. NAND takes whole sub-pages only
  // (EINVAL) and none in a bad block (EIO). `torn`: only the first half of
  // the bytes is programmed. Returns the bytes taken.
  ssize_t program(const void* buf, size_t count, int64_t offset, bool torn);

 private:
  // A NAND program or erase that reaches into a bad block fails as a whole.
  bool touches_bad_block(uint32_t start, uint32_t length) const;
  // False with errno EIO (a bad block) or EACCES (not opened for writing).
  bool changeable(uint32_t start, uint32_t length) const;

  Geometry geometry_;
  uint32_t size_ = 0;
  int fd_ = -1;
};

// Opens the flash device behind the tool's descriptor `fd` on host file
// `host`, when HOST.geometry says it is one. Returns 1 with *device set
// (programmable when `writable`), 0 for an ordinary file without a
// geometry, or -1 with *error naming the broken geometry or size.
int load_flash_device(const std::string& host, int fd, bool writable,
                      std::optional<FlashDevice>* device, std::string* error);

}  // namespace platform::sim
