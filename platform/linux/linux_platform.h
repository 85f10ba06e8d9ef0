// The real camera: Linux system calls, MTD and I2C requests, /bin/sh.
#pragma once

#include <set>

#include "platform/platform.h"

namespace platform {

// Platform backed by the running Linux system. It keeps per-descriptor I2C mode across calls.
class LinuxPlatform : public Platform {
 public:
  // Both streams are held by reference, so they must outlive the platform.
  LinuxPlatform(Stream& out, Stream& err) : out_(out), err_(err) {}

  Stream& out() override { return out_; }
  Stream& err() override { return err_; }

  int open(const char* path, int flags, unsigned mode) override;
  // Also drops the descriptor's SMBus mode.
  int close(int fd) override;
  ssize_t read(int fd, void* buf, size_t count) override;
  ssize_t write(int fd, const void* buf, size_t count) override;
  ssize_t pread(int fd, void* buf, size_t count, int64_t offset) override;
  ssize_t pwrite(int fd, const void* buf, size_t count, int64_t offset) override;
  int64_t lseek(int fd, int64_t offset, int whence) override;
  int fstat(int fd, FileStatus* status) override;
  int stat(const char* path, FileStatus* status) override;
  int lstat(const char* path, FileStatus* status) override;
  int make_directory(const char* path, unsigned mode) override;
  uint32_t user_id() override;
  int unlink(const char* path) override;
  int rename(const char* from, const char* to) override;
  int standard_input() override;
  int wait_readable(int fd, int timeout_ms) override;
  int lock_exclusive(int fd) override;

  int mtd_get_info(int fd, MtdInfo* info) override;
  int mtd_get_bad_block(int fd, int64_t offset) override;
  int mtd_erase(int fd, const EraseRange& range) override;
  int mtd_unlock(int fd, const EraseRange& range) override;
  int mtd_lock(int fd, const EraseRange& range) override;

  // Can fall back to half the address, and then marks fd for SMBus transfers.
  int i2c_set_slave(int fd, unsigned address) override;
  int i2c_set_byte_widths(int fd) override;
  // Uses an SMBus byte-data request on marked descriptors, and otherwise a one-byte read.
  ssize_t i2c_read_byte(int fd, uint8_t reg, uint8_t* value) override;

  // Settles out and err before running the command.
  int run_shell(const char* command) override;
  int run_pipe(const char* command, std::string* output) override;
  void pause_seconds(unsigned seconds) override;
  void sync_filesystems() override;
  uint64_t monotonic_ms() override;

 private:
  // Written through by out(), and settled by run_shell before a child writes.
  Stream& out_;
  Stream& err_;
  // Buses whose driver refused the camera driver's 8-bit address: a standard
  // Linux i2c-dev, reached with the 7-bit address and SMBus transfers.
  std::set<int> smbus_fds_;
};

}  // namespace platform
