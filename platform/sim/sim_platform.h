// The simulated camera: a directory on the host stands for the camera's file
// system, with MTD devices, the identity EEPROM's bus and the shell emulated
// on ordinary files. Used by update-sim and by the tests.
//
// What lives under the root and how each device behaves is the simulated
// camera's contract (simulated-camera.md); in short:
//   R/dev/mtdN + R/dev/mtdN.geometry  a flash device (bytes = contents)
//   R/dev/i2c-N                       an I2C bus with the EEPROM (bytes = contents)
//   R/shell.log                       every shell command run, one a line
//   R/flash.log                       every erase and write on flash, one a line
//   R/faults                          operations made to fail, and a power cut
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "platform/platform.h"
#include "platform/sim/eeprom_bus.h"
#include "platform/sim/faults.h"
#include "platform/sim/flash_device.h"
#include "platform/sim/geometry.h"
#include "platform/sim/shell.h"
#include "platform/sim/trace.h"

namespace platform::sim {

// Platform on a directory tree rooted at `root`. Absolute paths are taken
// under the root ("." and ".." resolved without ever leaving it), relative
// ones as they are. It keeps the tool's descriptors and hands each request
// to the device, fault injector, shell or trace it concerns. Operations
// fail as the Linux calls do: -1 with errno.
class SimPlatform : public Platform {
 public:
  // Reads the fault rules of R/faults, if there is one; when it cannot be
  // parsed the reason goes to `err` and faults_valid() is false.
  SimPlatform(std::string root, Stream& out, Stream& err);
  ~SimPlatform() override;
  SimPlatform(const SimPlatform&) = delete;
  SimPlatform& operator=(const SimPlatform&) = delete;

  Stream& out() override { return out_; }
  Stream& err() override { return err_; }

  int open(const char* path, int flags, unsigned mode = 0) override;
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

  int i2c_set_slave(int fd, unsigned address) override;
  int i2c_set_byte_widths(int fd) override;
  ssize_t i2c_read_byte(int fd, uint8_t reg, uint8_t* value) override;

  int run_shell(const char* command) override;
  int run_pipe(const char* command, std::string* output) override;
  void pause_seconds(unsigned seconds) override;
  // The simulated files are written through at once: nothing to flush.
  void sync_filesystems() override {}
  uint64_t monotonic_ms() override;

  // Flash-changing operations done so far (the lines written to flash.log).
  uint64_t flash_operations() const { return trace_.flash_operations(); }

  // False when R/faults exists but cannot be read or parsed; no rule applies
  // then, and update-sim refuses to run.
  bool faults_valid() const { return faults_.valid(); }
  // Reads R/faults again, as a new run would; its fail rules count requests
  // from here (a powercut still counts from the start).
  void reload_faults() { faults_.load(root_, err_); }

  // Called when the power is cut, after the cut operation was half done and
  // logged. The default throws PowerCut; update-sim ends the process. Should
  // the handler return, that operation and every later one fail with EIO.
  using PowerCutHandler = FaultInjector::PowerCutHandler;
  void set_power_cut_handler(PowerCutHandler handler) {
    faults_.set_power_cut_handler(std::move(handler));
  }
  bool powered_off() const { return faults_.powered_off(); }

  // Whether a reboot was carried out: the camera restarts once the run ends
  // (restart_camera in boot_loader.h), never under the running tool.
  bool restart_due() const { return restart_due_; }

  // Sees every operation as it is asked for, before any fault applies: how
  // a test learns which operations a run makes.
  using OperationObserver = FaultInjector::OperationObserver;
  void set_operation_observer(OperationObserver observer) {
    faults_.set_operation_observer(std::move(observer));
  }

 private:
  // One descriptor the tool holds.
  struct Entry {
    std::string path;                  // as the tool named it
    int access = 0;                    // O_RDONLY, O_WRONLY or O_RDWR
    std::optional<FlashDevice> flash;  // a flash device with a geometry
    std::optional<EepromBus> i2c;      // an I2C bus
  };

  Entry* find(int fd);
  // The host path standing for `path` on the camera.
  std::string host_path(const std::string& path) const;
  Entry* find_mtd(int fd);

  // Every open, transfer and flash request, from the tool or from an
  // emulated command, goes through exactly one of these, one per kind of
  // operation, so each kind can be observed or made to fail in one place.
  // Opens `path` (as the tool names it) into `entry`: the host descriptor,
  // or -1 with errno.
  int op_open(const std::string& path, int flags, unsigned mode, Entry* entry);
  // Offset -1: at the descriptor's position, which moves as read/write move it.
  ssize_t op_read(int fd, Entry& entry, void* buf, size_t count, int64_t offset);
  ssize_t op_write(int fd, Entry& entry, const void* buf, size_t count, int64_t offset);
  int op_erase(Entry& entry, uint32_t start, uint32_t length);
  int op_badblock(Entry& entry, int64_t offset);
  int op_info(Entry& entry, MtdInfo* info);

  // Programs flash at `offset`; op_write's flash half.
  ssize_t program(Entry& entry, const void* buf, size_t count, int64_t offset);
  // Whether the flash-changing operation about to run is the one cut off.
  bool cut_due() const { return faults_.cut_due(trace_.flash_operations() + 1); }

  // flash_erase DEV 0 0: every good block of the device, one erase a block.
  int shell_flash_erase(const std::string& device);
  // The command as issued, one final newline dropped, logged and emulated.
  Shell::Result shell(const char* command);

  std::string root_;
  Stream& out_;
  Stream& err_;
  std::map<int, Entry> fds_;
  FaultInjector faults_;
  Trace trace_;
  Shell shell_;
  bool restart_due_ = false;
};

}  // namespace platform::sim
