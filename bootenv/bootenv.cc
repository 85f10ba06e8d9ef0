/*
 * Loads the boot loader's environment from its two fixed MTD rows into an EnvStore. bootenv_load
 * clears the store, reads row 0, sets it aside and reads row 1 into the buffer. It then checks
 * each copy's CRC, settles the flash kind and flag scheme, and keeps the chosen copy in the
 * buffer, with current_copy_ naming its row. A failed load, like bootenv_release, leaves the store
 * empty and unloaded.
 */
#include "bootenv/bootenv.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <utility>

#include "bootenv/flash_io.h"
#include "image/crc32.h"
#include "image/le.h"
#include "platform/output.h"

namespace bootenv {
namespace {

// Each copy starts at offset 0 in a single reserved erase block of kEnvEraseSize, twice the copy
// size. flash_type stays 0 until a read records the device's kind, which is how bootenv_load tells
// a device that was never opened.
void fill_row(BootEnvDevice& row, const char* path) {
  std::snprintf(row.path, sizeof row.path, "%s", path);
  row.offset = 0;
  row.copy_size = kEnvCopySize;
  row.erase_block_size = kEnvEraseSize;
  row.block_count = 1;
  row.flash_type = 0;
}

// A zero-filled copy buffer, or false after the message.
bool allocate_copy(platform::Platform& p, std::vector<uint8_t>& buffer, uint32_t size) {
  try {
    buffer.assign(size, 0);
    return true;
  } catch (const std::bad_alloc&) {
    platform::print(p.err(), "Not enough memory for environment (%ld bytes)\n",
                    static_cast<long>(size));
    return false;
  }
}

uint32_t stored_crc(const std::vector<uint8_t>& buffer) {
  if (buffer.size() < 4) return 0;
  return image::load_le32(buffer.data());
}

// The CRC covers only the data area after the header, not the flag byte. A buffer no longer than
// the header is never valid.
bool copy_valid(const std::vector<uint8_t>& buffer, size_t data_offset) {
  if (buffer.size() <= data_offset) return false;
  return image::crc32(0, buffer.data() + data_offset, buffer.size() - data_offset) ==
         stored_crc(buffer);
}

// Both copies valid: which one is newer, by the flag bytes.
int choose_by_mark(uint8_t flag0, uint8_t flag1) {
  if (flag0 == ACTIVE_FLAG_VALUE && flag1 == OBSOLETE_FLAG_VALUE) return 0;
  if (flag0 == OBSOLETE_FLAG_VALUE && flag1 == ACTIVE_FLAG_VALUE) return 1;
  // Equal flags, or two flags where neither is 0xFF, fall to copy 0. A never-marked 0xFF copy
  // beats any other value.
  if (flag0 == flag1) return 0;
  if (flag0 == 0xFF) return 0;
  if (flag1 == 0xFF) return 1;
  return 0;
}

int choose_by_counter(uint8_t flag0, uint8_t flag1) {
  // The counter wraps modulo 256, so 255 against 0 makes 0 the newer write: flag0=255 and flag1=0
  // pick copy 1. Ties go to copy 0.
  if (flag0 == 255 && flag1 == 0) return 1;
  if (flag1 == 255 && flag0 == 0) return 0;
  if (flag1 > flag0) return 1;
  return 0;
}

int choose_copy(FlagScheme scheme, uint8_t flag0, uint8_t flag1) {
  switch (scheme) {
    // Without a flag byte there is nothing to compare, so copy 0 stands.
    case FLAG_SCHEME_NONE:
      return 0;
    case FLAG_SCHEME_MARK:
      return choose_by_mark(flag0, flag1);
    case FLAG_SCHEME_COUNTER:
      return choose_by_counter(flag0, flag1);
  }
  return 0;
}

void use_default_environment(platform::Platform& p, std::vector<uint8_t>& buffer,
                             size_t data_offset) {
  platform::put(p.err(), "Warning: Bad CRC, using default environment\n");
  // The default goes over the data area only when it fits; the CRC word and flag byte stay as they
  // were read.
  if (buffer.size() >= data_offset + kDefaultEnvironmentSize)
    std::memcpy(buffer.data() + data_offset, kDefaultEnvironment, kDefaultEnvironmentSize);
}

// A failed load leaves nothing behind that an operation could use.
int fail_load(std::vector<uint8_t>& buffer) {
  buffer.clear();
  buffer.shrink_to_fit();
  return -1;
}

}  // namespace

uint32_t EnvStore::crc() const { return stored_crc(buffer_); }

uint8_t EnvStore::flag() const {
  if (!two_copies_ || buffer_.size() < 5) return 0;
  return buffer_[4];
}

void EnvStore::set_crc(uint32_t crc) {
  if (buffer_.size() < 4) return;
  image::store_le32(buffer_.data(), crc);
}

int bootenv_config_devices(EnvStore& store) {
  platform::Platform& p = store.platform_;
  fill_row(store.devices_.rows[0], "/dev/mtd1");
  fill_row(store.devices_.rows[1], "/dev/mtd2");
  // two_copies_ is set here, so the loop below checks both device paths, but only for existence.
  store.two_copies_ = true;

  const int rows = store.two_copies_ ? 2 : 1;
  for (int i = 0; i < rows; ++i) {
    const char* path = store.devices_.rows[i].path;
    platform::FileStatus status;
    if (p.stat(path, &status) != 0) {
      platform::print(p.err(), "Cannot access MTD device %s: %s\n", path, std::strerror(errno));
      return -1;
    }
  }
  return 0;
}

int bootenv_load(EnvStore& store) {
  platform::Platform& p = store.platform_;
  // State is cleared before anything can fail, so every -1 below leaves an unloaded store.
  store.loaded_ = false;
  store.buffer_.clear();
  store.flag_scheme_ = FLAG_SCHEME_NONE;
  store.current_copy_ = 0;
  store.copy_known_ = {};

  if (bootenv_config_devices(store) != 0) return -1;
  const size_t data_offset = store.data_offset();
  const BootEnvDeviceTable& table = store.devices_;

  // current_copy_ is 0 here, so bootenv_load_copy reads row 0.
  if (!allocate_copy(p, store.buffer_, table.rows[0].copy_size)) return -1;
  const CopyRead read0 = bootenv_load_copy(store);

  if (!store.two_copies_) {
    if (read0 != COPY_READ) return fail_load(store.buffer_);
    if (!copy_valid(store.buffer_, data_offset))
      use_default_environment(p, store.buffer_, data_offset);
    store.loaded_ = true;
    return 0;
  }
  // A device that is neither NOR nor NAND ends the load. One that merely could not be opened or
  // read still leaves the other copy to decide.
  if (read0 == COPY_NOT_FLASH) return fail_load(store.buffer_);
  const bool valid0 = read0 == COPY_READ && copy_valid(store.buffer_, data_offset);

  // Copy 0 moves aside so row 1 can be read into buffer_. Its flag byte is taken now; the buffer
  // holds copy_size bytes, so index 4 exists.
  std::vector<uint8_t> copy0 = std::move(store.buffer_);
  const uint8_t flag0 = copy0[4];
  store.current_copy_ = 1;
  store.buffer_.clear();
  if (!allocate_copy(p, store.buffer_, table.rows[1].copy_size)) return fail_load(store.buffer_);
  const CopyRead read1 = bootenv_load_copy(store);
  if (read1 == COPY_NOT_FLASH || (read0 != COPY_READ && read1 != COPY_READ))
    return fail_load(store.buffer_);
  const bool valid1 = read1 == COPY_READ && copy_valid(store.buffer_, data_offset);
  // With one copy unreadable the other must be valid: the default
  // environment, saved, could then hide a good copy that only this run
  // cannot read, and the boot loader might take either.
  if ((read0 != COPY_READ && !valid1) || (read1 != COPY_READ && !valid0))
    return fail_load(store.buffer_);

  // Both copies lie on flash of one kind; a device that could not even be
  // opened is taken to be of the kind of the other, which a save then needs.
  std::array<BootEnvDevice, 2>& rows = store.devices_.rows;
  for (size_t r = 0; r < rows.size(); ++r) {
    if (rows[r].flash_type != 0) continue;
    rows[r].flash_type = rows[1 - r].flash_type;
    rows[r].chip_erase_size = rows[1 - r].chip_erase_size;
  }
  const uint8_t type0 = table.rows[0].flash_type;
  const uint8_t type1 = table.rows[1].flash_type;
  // Mixed kinds share no flag scheme and end the load.
  if (type0 == platform::kMtdNorFlash && type1 == platform::kMtdNorFlash) {
    store.flag_scheme_ = FLAG_SCHEME_MARK;
  } else if (type0 == platform::kMtdNandFlash && type1 == platform::kMtdNandFlash) {
    store.flag_scheme_ = FLAG_SCHEME_COUNTER;
  } else {
    platform::put(p.err(), "Incompatible flash types!\n");
    store.flag_scheme_ = FLAG_SCHEME_NONE;
    return fail_load(store.buffer_);
  }

  const uint8_t flag1 = store.buffer_[4];

  // A bad CRC loses to a good one. With both bad, copy 0 gets the default environment. Only two
  // valid copies are compared by their flag bytes.
  int chosen = 0;
  if (valid0 && !valid1) {
    chosen = 0;
  } else if (!valid0 && valid1) {
    chosen = 1;
  } else if (!valid0 && !valid1) {
    use_default_environment(p, copy0, data_offset);
    chosen = 0;
  } else {
    chosen = choose_copy(store.flag_scheme_, flag0, flag1);
  }

  // Copy 1 is already in buffer_, so only choosing copy 0 moves anything back.
  if (chosen == 0) store.buffer_ = std::move(copy0);
  store.current_copy_ = chosen;
  // copy_known_ marks the rows read whole; a later save consults it when it fails to rewrite the
  // target copy.
  store.copy_known_ = {read0 == COPY_READ, read1 == COPY_READ};
  store.loaded_ = true;
  return 0;
}

void bootenv_release(EnvStore& store) {
  // shrink_to_fit frees the memory as well as the contents.
  store.buffer_.clear();
  store.buffer_.shrink_to_fit();
  store.loaded_ = false;
}

// With 0x40000-byte copies and the 5-byte two-copy header, the data area is 262139 bytes. A row
// too small for its header gives 0.
size_t bootenv_data_size(const EnvStore& store) {
  const size_t copy_size = store.devices().rows[store.current_copy()].copy_size;
  const size_t header = store.two_copies() ? 5 : 4;
  return copy_size > header ? copy_size - header : 0;
}

}  // namespace bootenv
