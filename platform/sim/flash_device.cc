/*
 * Models one MTD flash chip on the bytes of a host file. load_flash_device reads HOST.geometry and
 * the file's size, checks that they agree, and builds a FlashDevice that owns its own read-write
 * descriptor when `writable`. The queries (info, bad_block, readable) need only the geometry and
 * the size. erase and program first check the range, then pass through changeable, which refuses
 * bad blocks and devices without a descriptor, and only then touch the host bytes with whole
 * pread/pwrite transfers. Their `torn` flag cuts the work to about half, as a power loss partway
 * through would.
 */
#include "platform/sim/flash_device.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include "platform/sim/host_files.h"
#include "platform/sim/text.h"

namespace platform::sim {
namespace {

// MEMGETINFO flags, as the kernel sets them for each kind of device.
constexpr uint32_t kMtdWriteable = 0x400;
constexpr uint32_t kMtdBitWriteable = 0x800;
constexpr uint32_t kMtdNoErase = 0x1000;

// cells[i] &= data[i], a word at a time: the campaigns program megabytes of
// environment copies in unoptimised builds.
void and_into(uint8_t* cells, const uint8_t* data, size_t count) {
  // Whole 8-byte words go first, copied through memcpy so no misaligned access occurs; count 19
  // does bytes 0-15 as two words and leaves bytes 16-18 to the byte loop.
  size_t i = 0;
  for (; i + sizeof(uint64_t) <= count; i += sizeof(uint64_t)) {
    uint64_t cell;
    uint64_t bits;
    std::memcpy(&cell, cells + i, sizeof cell);
    std::memcpy(&bits, data + i, sizeof bits);
    cell &= bits;
    std::memcpy(cells + i, &cell, sizeof cell);
  }
  for (; i < count; ++i) cells[i] &= data[i];
}

}  // namespace

FlashDevice::FlashDevice(Geometry geometry, uint32_t size, int fd)
    : geometry_(std::move(geometry)), size_(size), fd_(fd) {}

FlashDevice::~FlashDevice() {
  if (fd_ >= 0) ::close(fd_);
}

// The moved-from device is left with -1, so its destructor closes nothing and the descriptor keeps
// one owner.
FlashDevice::FlashDevice(FlashDevice&& other) noexcept
    : geometry_(std::move(other.geometry_)),
      size_(other.size_),
      fd_(std::exchange(other.fd_, -1)) {}

FlashDevice& FlashDevice::operator=(FlashDevice&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    geometry_ = std::move(other.geometry_);
    size_ = other.size_;
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void FlashDevice::info(MtdInfo* info) const {
  info->type = geometry_.type;
  switch (geometry_.type) {
    case kMtdNandFlash:
      info->flags = kMtdWriteable;
      break;
    case kMtdNorFlash:
      info->flags = kMtdWriteable | kMtdBitWriteable;
      break;
    case kMtdRam:
      info->flags = kMtdWriteable | kMtdBitWriteable | kMtdNoErase;
      break;
    default:
      info->flags = kMtdWriteable;
      break;
  }
  info->size = size_;
  info->erasesize = geometry_.erasesize;
  info->writesize = geometry_.writesize;
  info->oobsize = geometry_.oobsize;
}

int FlashDevice::bad_block(int64_t offset) const {
  if (geometry_.type != kMtdNandFlash) return 0;  // only NAND has bad blocks
  if (offset < 0 || offset >= size_) {
    errno = EINVAL;
    return -1;
  }
  // Integer division maps the offset to its erase block: with erasesize 131072, offset 300000 is
  // block 2, which is bad if 2 is in the geometry's set.
  return geometry_.bad.count(static_cast<uint32_t>(offset / geometry_.erasesize)) != 0 ? 1 : 0;
}

size_t FlashDevice::readable(int64_t offset, size_t count) const {
  // An offset at or past the end reads nothing; otherwise the count is cut to the bytes left, so
  // size 4096, offset 4000 and count 512 give 96.
  if (offset >= size_) return 0;
  // Never more than `count`, so it fits.
  return static_cast<size_t>(std::min<uint64_t>(count, size_ - static_cast<uint64_t>(offset)));
}

bool FlashDevice::changeable(uint32_t start, uint32_t length) const {
  // The bad-block test comes first, so a device without a descriptor that is asked to change a bad
  // block reports EIO, not EACCES.
  if (touches_bad_block(start, length)) {
    errno = EIO;
    return false;
  }
  if (fd_ < 0) {
    errno = EACCES;
    return false;
  }
  return true;
}

bool FlashDevice::touches_bad_block(uint32_t start, uint32_t length) const {
  const Geometry& g = geometry_;
  // Length 0 returns early because the index of the last byte would wrap. Every block from the
  // first byte's to the last byte's is checked: start 0x1F000 and length 0x2000 with erasesize
  // 0x10000 cover blocks 1 and 2.
  if (g.type != kMtdNandFlash || length == 0) return false;
  for (uint32_t block = start / g.erasesize; block <= (start + length - 1) / g.erasesize; ++block)
    if (g.bad.count(block) != 0) return true;
  return false;
}

int FlashDevice::erase(uint32_t start, uint32_t length, bool torn) {
  const Geometry& g = geometry_;
  // Comparing length with size_ - start keeps start+length from overflowing, and start < size_ is
  // tested first, so the subtraction cannot wrap.
  if (start >= size_ || length > size_ - start || start % g.erasesize != 0 ||
      length % g.erasesize != 0) {
    errno = EINVAL;
    return -1;
  }
  if (length == 0) return 0;
  if (!changeable(start, length)) return -1;
  const uint32_t blocks = length / g.erasesize;
  // A torn erase wipes only the leading half of the blocks, rounded down but at least one: 5
  // blocks erase 2, and 1 block erases 1. It still returns 0.
  const uint32_t erased_blocks = torn ? std::max<uint32_t>(1, blocks / 2) : blocks;
  const std::vector<uint8_t> erased(g.erasesize, 0xFF);
  for (uint32_t i = 0; i < erased_blocks; ++i) {
    const uint64_t offset = start + uint64_t{i} * g.erasesize;
    if (!pwrite_all(fd_, erased.data(), erased.size(), static_cast<int64_t>(offset))) return -1;
  }
  return 0;
}

ssize_t FlashDevice::program(const void* buf, size_t count, int64_t offset, bool torn) {
  if (offset >= size_) {
    errno = ENOSPC;
    return -1;
  }
  // Like the MTD character device, a write running past the end is cut to it.
  const uint32_t start = static_cast<uint32_t>(offset);
  const uint32_t length =
      static_cast<uint32_t>(std::min<uint64_t>(count, size_ - static_cast<uint64_t>(start)));
  if (length == 0) return 0;
  const Geometry& g = geometry_;
  if (g.type == kMtdNandFlash && (start % g.subpagesize != 0 || length % g.subpagesize != 0)) {
    errno = EINVAL;
    return -1;
  }
  if (!changeable(start, length)) return -1;
  // Programming only clears bits. Power lost mid-program leaves a torn
  // write: its first half programmed, the rest as it was.
  const uint32_t programmed = torn ? length / 2 : length;
  std::vector<uint8_t> cells(programmed);
  // This is a read-modify-write: the old cells are ANDed with the new data, so a bit once cleared
  // stays 0 until an erase sets the bytes to 0xFF again.
  if (!pread_all(fd_, cells.data(), programmed, start)) return -1;
  and_into(cells.data(), static_cast<const uint8_t*>(buf), programmed);
  if (!pwrite_all(fd_, cells.data(), programmed, start)) return -1;
  return static_cast<ssize_t>(length);
}

int load_flash_device(const std::string& host, int fd, bool writable,
                      std::optional<FlashDevice>* device, std::string* error) {
  const std::string geometry_name = host + ".geometry";
  struct stat st;
  // Any stat failure on the geometry file means the host file is treated as ordinary, and 0 is
  // returned with no error.
  if (::stat(geometry_name.c_str(), &st) != 0) return 0;  // an ordinary file
  std::string text;
  Geometry geometry;
  if (!read_file(geometry_name, &text)) {
    *error = geometry_name + ": " + std::strerror(errno);
    return -1;
  }
  if (!parse_geometry(text, geometry_name, &geometry, error)) return -1;
  if (::fstat(fd, &st) != 0) {
    *error = host + ": " + std::strerror(errno);
    return -1;
  }
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  const uint32_t block = geometry.erasesize;
  if (size % block != 0 || size > UINT32_MAX) {
    *error = format("%s: size %llu is not a whole number of %u-byte erase blocks", host.c_str(),
                    static_cast<unsigned long long>(size), block);
    return -1;
  }
  const uint32_t blocks = static_cast<uint32_t>(size) / block;
  // The set is ordered, so its last element is the highest bad block; checking that one element
  // proves that every listed block lies inside the device.
  if (!geometry.bad.empty() && *geometry.bad.rbegin() >= blocks) {
    *error = format("%s: bad block %u is past the device's %u blocks", geometry_name.c_str(),
                    *geometry.bad.rbegin(), blocks);
    return -1;
  }
  // Programming reads the old bytes back whatever mode the tool chose, so
  // the device keeps a read-write descriptor of its own.
  const int flash_fd = writable ? ::open(host.c_str(), O_RDWR | O_CLOEXEC) : -1;
  device->emplace(std::move(geometry), static_cast<uint32_t>(size), flash_fd);
  return 1;
}

}  // namespace platform::sim
