/*
 * Runs the tool's Platform calls against a directory on the host. Paths are mapped under root_,
 * and descriptors are real host descriptors kept in fds_, each with an Entry recording how the
 * tool opened it and whether it carries an emulated flash device or I2C bus. Every open, transfer,
 * erase, bad-block and info request goes through one op_ method, which asks faults_ first and then
 * acts on the host file or the FlashDevice. Flash changes are logged by trace_, whose running
 * count also tells cut_due which operation a power cut interrupts. Shell commands are logged and
 * handed to shell_, which calls back into shell_flash_erase and may flag a restart.
 */
#include "platform/sim/sim_platform.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>
#include <utility>

#include "platform/host.h"
#include "platform/sim/host_files.h"

namespace platform::sim {
namespace {

// op_read and op_write offset for "at the file position".
constexpr int64_t kAtPosition = -1;

// True only for "/dev/mtd" followed by one or more decimal digits: "/dev/mtd3" matches, while
// "/dev/mtd", "/dev/mtd3ro" and "/dev/mtd3.geometry" do not.
bool is_mtd_path(const std::string& path) {
  const std::string prefix = "/dev/mtd";
  // The <= rejects the bare prefix, which all_of over an empty range would otherwise accept.
  if (path.size() <= prefix.size() || path.compare(0, prefix.size(), prefix) != 0) return false;
  return std::all_of(path.begin() + static_cast<std::ptrdiff_t>(prefix.size()), path.end(),
                     [](char c) { return c >= '0' && c <= '9'; });
}

// A prefix test only: rfind from position 0 can match only at the start, and whatever follows
// "/dev/i2c-" is accepted, digits or not.
bool is_i2c_path(const std::string& path) { return path.rfind("/dev/i2c-", 0) == 0; }

// Drops trailing slashes but keeps a lone "/": "/sim//" becomes "/sim", so Trace's root_ + "/" +
// name has a single slash.
std::string without_final_slashes(std::string root) {
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  return root;
}

}  // namespace

// Members are built in declaration order, so root_ is already trimmed when trace_ and shell_ copy
// it. shell_ holds a callback into this object, which is why copying is deleted.
SimPlatform::SimPlatform(std::string root, Stream& out, Stream& err)
    : root_(without_final_slashes(std::move(root))),
      out_(out),
      err_(err),
      trace_(root_),
      shell_(root_, err_, [this](const std::string& device) { return shell_flash_erase(device); }) {
  // Rules load after err_ is bound, so a parse failure can be reported there.
  faults_.load(root_, err_);
}

// Host descriptors the tool never closed are closed here, before the map is destroyed.
SimPlatform::~SimPlatform() {
  for (auto& [fd, entry] : fds_) ::close(fd);
}

std::string SimPlatform::host_path(const std::string& path) const {
  return sim::host_path(root_, path);
}

// Only descriptors this platform handed out are known. Any other number, even one open on the
// host, gets EBADF, as a closed descriptor would.
SimPlatform::Entry* SimPlatform::find(int fd) {
  auto it = fds_.find(fd);
  if (it == fds_.end()) {
    errno = EBADF;
    return nullptr;
  }
  return &it->second;
}

// Tells an unknown descriptor (EBADF from find) apart from a known one without a flash device
// (ENOTTY), the way an MTD ioctl on an ordinary file fails.
SimPlatform::Entry* SimPlatform::find_mtd(int fd) {
  Entry* entry = find(fd);
  if (entry != nullptr && !entry->flash) {
    errno = ENOTTY;
    return nullptr;
  }
  return entry;
}

// ---- files ----

int SimPlatform::open(const char* path, int flags, unsigned mode) {
  // op_open fills this Entry, but it is recorded in fds_ only once the host open succeeded, so a
  // failed open leaves nothing behind.
  Entry entry;
  int fd = op_open(path, flags, mode, &entry);
  if (fd < 0) return -1;
  fds_[fd] = std::move(entry);
  return fd;
}

int SimPlatform::op_open(const std::string& path, int flags, unsigned mode, Entry* entry) {
  // The fault check comes before any host effect, so an injected open failure creates no file.
  if (faults_.fails(OpKind::kOpen, path)) return -1;
  const std::string host = host_path(path);
  // Which device a path opens is the kernel's business, whatever the spelling.
  const std::string resolved = path.empty() || path[0] != '/' ? path : resolve_camera_path(path);
  // The path is kept as the tool spelled it; fault rules and flash.log lines match against this
  // spelling, not the resolved one.
  entry->path = path;
  entry->access = flags & O_ACCMODE;
  if (is_i2c_path(resolved)) {
    // A bus exists or not; opening never creates one.
    struct stat st;
    // Checked before ::open, so that O_CREAT cannot make a bus file appear where none existed.
    if (::stat(host.c_str(), &st) != 0) {
      errno = ENOENT;
      return -1;
    }
    entry->i2c.emplace();
  }
  int fd = ::open(host.c_str(), flags, static_cast<mode_t>(mode));
  // Non-flash paths return the host result unchanged, -1 with open's errno included.
  if (fd < 0 || !is_mtd_path(resolved)) return fd;
  std::string error;
  // Writability is passed as access != O_RDONLY. On failure the host descriptor is closed so
  // nothing leaks, the reason goes to err_, and errno becomes EINVAL whatever the cause.
  if (load_flash_device(host, fd, entry->access != O_RDONLY, &entry->flash, &error) < 0) {
    print(err_, "%s\n", error.c_str());
    ::close(fd);
    errno = EINVAL;
    return -1;
  }
  return fd;
}

// The entry is erased before the host close, so even a failing ::close leaves no stale entry.
int SimPlatform::close(int fd) {
  auto it = fds_.find(fd);
  if (it == fds_.end()) {
    errno = EBADF;
    return -1;
  }
  fds_.erase(it);
  return ::close(fd);
}

ssize_t SimPlatform::read(int fd, void* buf, size_t count) {
  Entry* entry = find(fd);
  return entry == nullptr ? -1 : op_read(fd, *entry, buf, count, kAtPosition);
}

ssize_t SimPlatform::pread(int fd, void* buf, size_t count, int64_t offset) {
  Entry* entry = find(fd);
  if (entry == nullptr) return -1;
  // Negative offsets are refused here because -1 would otherwise reach op_read as kAtPosition and
  // read at the file position.
  if (offset < 0) {
    errno = EINVAL;
    return -1;
  }
  return op_read(fd, *entry, buf, count, offset);
}

ssize_t SimPlatform::write(int fd, const void* buf, size_t count) {
  Entry* entry = find(fd);
  return entry == nullptr ? -1 : op_write(fd, *entry, buf, count, kAtPosition);
}

ssize_t SimPlatform::pwrite(int fd, const void* buf, size_t count, int64_t offset) {
  Entry* entry = find(fd);
  if (entry == nullptr) return -1;
  // As in pread: -1 must not reach op_write, where it means "at the position".
  if (offset < 0) {
    errno = EINVAL;
    return -1;
  }
  return op_write(fd, *entry, buf, count, offset);
}

// The position lives in the host descriptor; flash reads and writes read it back through lseek
// too.
int64_t SimPlatform::lseek(int fd, int64_t offset, int whence) {
  if (find(fd) == nullptr) return -1;
  return ::lseek(fd, offset, whence);
}

int SimPlatform::fstat(int fd, FileStatus* status) {
  if (find(fd) == nullptr) return -1;
  struct stat st;
  if (::fstat(fd, &st) != 0) return -1;
  fill_file_status(st, status);
  return 0;
}

// Works by path on the host only: no descriptor and no fault rule is involved.
int SimPlatform::stat(const char* path, FileStatus* status) {
  struct stat st;
  if (::stat(host_path(path).c_str(), &st) != 0) return -1;
  fill_file_status(st, status);
  return 0;
}

int SimPlatform::lstat(const char* path, FileStatus* status) {
  struct stat st {};
  if (::lstat(host_path(path).c_str(), &st) < 0) return -1;
  fill_file_status(st, status);
  return 0;
}

int SimPlatform::make_directory(const char* path, unsigned mode) {
  return host_make_directory(host_path(path).c_str(), mode);
}

// The host's effective user stands for the camera's; the owner of anything stat reports is
// compared with it.
uint32_t SimPlatform::user_id() { return ::geteuid(); }

int SimPlatform::unlink(const char* path) { return ::unlink(host_path(path).c_str()); }

// Both names are mapped under the root before std::rename.
int SimPlatform::rename(const char* from, const char* to) {
  return std::rename(host_path(from).c_str(), host_path(to).c_str());
}

// The host's standard input, as the camera's: a pipe or file given to
// update-sim reaches the tool unchanged.
int SimPlatform::standard_input() {
  // Registered in fds_ so read, wait_readable and lock_exclusive accept it; "-" is the path fault
  // rules see for it.
  int fd = host_standard_input();
  if (fd < 0) return -1;
  Entry entry;
  entry.path = "-";
  entry.access = O_RDONLY;
  fds_[fd] = std::move(entry);
  return fd;
}

int SimPlatform::wait_readable(int fd, int timeout_ms) {
  if (find(fd) == nullptr) return -1;
  return host_wait_readable(fd, timeout_ms);
}

// The host's own lock on the host file: two update-sim processes on one
// root exclude each other exactly as two runs on a camera do.
int SimPlatform::lock_exclusive(int fd) {
  if (find(fd) == nullptr) return -1;
  // LOCK_NB makes a lock held elsewhere fail at once rather than wait; only an interrupted call is
  // retried.
  for (;;) {
    int result = ::flock(fd, LOCK_EX | LOCK_NB);
    if (result == 0 || errno != EINTR) return result;
  }
}

// ---- the operations ----

ssize_t SimPlatform::op_read(int fd, Entry& entry, void* buf, size_t count, int64_t offset) {
  // For flash the host file's position is still used, but the count is first clamped to what the
  // device lets be read from that offset.
  if (faults_.fails(OpKind::kRead, entry.path)) return -1;
  const bool at_position = offset == kAtPosition;
  if (entry.flash) {
    if (at_position) {
      // The current position is needed only to ask the device how much is readable; the read below
      // still uses ::read, so the position moves.
      offset = ::lseek(fd, 0, SEEK_CUR);
      if (offset < 0) return -1;
    }
    // readable may shorten the count; if it returns 0, the result is 0, as at end of file, and the
    // host file is not touched.
    count = entry.flash->readable(offset, count);
    if (count == 0) return 0;
  }
  return at_position ? ::read(fd, buf, count) : ::pread(fd, buf, count, offset);
}

ssize_t SimPlatform::op_write(int fd, Entry& entry, const void* buf, size_t count, int64_t offset) {
  if (faults_.fails(OpKind::kWrite, entry.path)) return -1;
  const bool at_position = offset == kAtPosition;
  // Ordinary files are written straight to the host. Flash writes go through program and the
  // FlashDevice, not the descriptor.
  if (!entry.flash) return at_position ? ::write(fd, buf, count) : ::pwrite(fd, buf, count, offset);
  if (at_position) {
    offset = ::lseek(fd, 0, SEEK_CUR);
    if (offset < 0) return -1;
  }
  // program bypasses the descriptor, so the host position stays where it was until the lseek
  // below.
  ssize_t written = program(entry, buf, count, offset);
  // write() moves on like a real write; pwrite() leaves the position.
  if (at_position && written > 0 && ::lseek(fd, offset + written, SEEK_SET) < 0) return -1;
  return written;
}

ssize_t SimPlatform::program(Entry& entry, const void* buf, size_t count, int64_t offset) {
  // Writing through a read-only descriptor fails with EBADF, as write(2) does.
  if (entry.access == O_RDONLY) {
    errno = EBADF;
    return -1;
  }
  // cut_due looks at flash_operations() + 1, so it must run before trace_.flash raises the count;
  // the device is told in advance so it can leave the write half done.
  const bool cut = cut_due();
  const ssize_t length = entry.flash->program(buf, count, offset, cut);
  // Failed or empty programs are returned as they are, neither logged nor counted, so they cannot
  // be the operation a cut hits.
  if (length <= 0) return length;
  trace_.flash("write", entry.path, static_cast<uint32_t>(offset), static_cast<uint32_t>(length));
  // The handler may throw. If it returns, its value becomes this write's result.
  if (cut) return faults_.power_cut(trace_.flash_operations());
  return length;
}

int SimPlatform::op_erase(Entry& entry, uint32_t start, uint32_t length) {
  if (faults_.fails(OpKind::kErase, entry.path)) return -1;
  // Erasing is a "dangerous" request: the kernel wants a descriptor open for
  // writing.
  if (entry.access == O_RDONLY) {
    errno = EPERM;
    return -1;
  }
  // A zero-length erase goes to the device without a cut, and it is not logged, so it never counts
  // as a flash operation.
  if (length == 0) return entry.flash->erase(start, length, false);
  const bool cut = cut_due();
  // Any nonzero answer from the device becomes -1, and nothing is logged or counted.
  if (entry.flash->erase(start, length, cut) != 0) return -1;
  trace_.flash("erase", entry.path, start, length);
  if (cut) return faults_.power_cut(trace_.flash_operations());
  return 0;
}

int SimPlatform::op_badblock(Entry& entry, int64_t offset) {
  if (faults_.fails(OpKind::kBadBlock, entry.path)) return -1;
  // The device's answer is passed through: 0 for a good block, positive for a bad one, negative
  // for an error, as shell_flash_erase reads it.
  return entry.flash->bad_block(offset);
}

int SimPlatform::op_info(Entry& entry, MtdInfo* info) {
  if (faults_.fails(OpKind::kInfo, entry.path)) return -1;
  entry.flash->info(info);
  return 0;
}

int SimPlatform::mtd_get_info(int fd, MtdInfo* info) {
  Entry* entry = find_mtd(fd);
  return entry == nullptr ? -1 : op_info(*entry, info);
}

int SimPlatform::mtd_get_bad_block(int fd, int64_t offset) {
  Entry* entry = find_mtd(fd);
  return entry == nullptr ? -1 : op_badblock(*entry, offset);
}

int SimPlatform::mtd_erase(int fd, const EraseRange& range) {
  Entry* entry = find_mtd(fd);
  return entry == nullptr ? -1 : op_erase(*entry, range.start, range.length);
}

// Unlock does exactly what lock does; the range is ignored by both.
int SimPlatform::mtd_unlock(int fd, const EraseRange& range) { return mtd_lock(fd, range); }

// No lock state is kept. A read-only descriptor is refused with EPERM, a NAND device with
// kKernelEnotsupp, and anything else succeeds with nothing changed.
int SimPlatform::mtd_lock(int fd, const EraseRange&) {
  Entry* entry = find_mtd(fd);
  if (entry == nullptr) return -1;
  if (entry->access == O_RDONLY) {
    errno = EPERM;
    return -1;
  }
  if (entry->flash->geometry().type == kMtdNandFlash) {
    errno = kKernelEnotsupp;
    return -1;
  }
  return 0;
}

// ---- I2C ----

int SimPlatform::i2c_set_slave(int fd, unsigned address) {
  Entry* entry = find(fd);
  if (entry == nullptr) return -1;
  if (!entry->i2c) {
    errno = ENOTTY;
    return -1;
  }
  entry->i2c->select(address);
  return 0;
}

// Only checks that the descriptor is a bus; nothing is stored.
int SimPlatform::i2c_set_byte_widths(int fd) {
  Entry* entry = find(fd);
  if (entry == nullptr) return -1;
  if (!entry->i2c) {
    errno = ENOTTY;
    return -1;
  }
  return 0;
}

// The register is a byte offset in the bus file. answers() decides from the register and the
// file's size whether anyone acknowledges, then the byte is read through op_read so read faults
// apply.
ssize_t SimPlatform::i2c_read_byte(int fd, uint8_t reg, uint8_t* value) {
  Entry* entry = find(fd);
  if (entry == nullptr) return -1;
  if (!entry->i2c) {
    errno = ENOTTY;
    return -1;
  }
  struct stat st;
  // The bus file's current size is what answers() judges against, so growing or shrinking the file
  // changes which registers answer.
  if (::fstat(fd, &st) != 0) return -1;
  if (!entry->i2c->answers(reg, st.st_size)) {
    errno = EIO;  // nobody acknowledged
    return -1;
  }
  uint8_t byte = 0;
  // reg is never -1, so this is a pread and leaves the descriptor's position alone.
  ssize_t n = op_read(fd, *entry, &byte, 1, reg);
  if (n != 1) {
    // A read that returns 0 bytes is reported as EIO; a -1 keeps op_read's errno.
    if (n == 0) errno = EIO;
    return -1;
  }
  *value = byte;
  return 1;
}

// ---- shell ----

Shell::Result SimPlatform::shell(const char* command) {
  std::string text = command;
  if (!text.empty() && text.back() == '\n') text.pop_back();
  // Logging comes before running, so a command cut short by a power-cut exception still shows in
  // shell.log.
  trace_.shell(text);
  // The fault rules' statuses go to the shell, so a command's exit status can be set from
  // R/faults.
  Shell::Result result = shell_.run(text, faults_.rules().statuses);
  // restart_due_ is only ever set and never cleared.
  if (result.restart) restart_due_ = true;
  return result;
}

int SimPlatform::run_shell(const char* command) {
  const Shell::Result result = shell(command);
  out_.write(result.output.data(), result.output.size());
  return result.status;
}

// The command's output is returned and its status dropped, so this always reports 0.
int SimPlatform::run_pipe(const char* command, std::string* output) {
  *output = shell(command).output;
  return 0;
}

// Nothing waits: the pause appears only as a line in shell.log.
void SimPlatform::pause_seconds(unsigned seconds) {
  trace_.shell("# sleep " + std::to_string(seconds));
}

// The simulated camera keeps the host's time: only pacing depends on it.
uint64_t SimPlatform::monotonic_ms() { return host_monotonic_ms(); }

int SimPlatform::shell_flash_erase(const std::string& device) {
  Entry entry;
  // Opened through op_open, so open fault rules and the flash checks apply to an erase run from
  // the shell too.
  int fd = op_open(device, O_RDWR | O_CLOEXEC, 0, &entry);
  if (fd < 0) return 1;
  // The device keeps a descriptor of its own; this one would leak when a
  // power cut unwinds the loop.
  ::close(fd);
  // On a non-flash path the status is 1 and block is 0; the loop's entry.flash test stops it from
  // running, so a zero step is never looped on.
  int status = entry.flash ? 0 : 1;
  const uint32_t block = entry.flash ? entry.flash->geometry().erasesize : 0;
  // For example, size 0x40000 with erasesize 0x10000 visits offsets 0, 0x10000, 0x20000 and
  // 0x30000, erasing one block at each.
  for (uint64_t offset = 0; entry.flash && offset < entry.flash->size(); offset += block) {
    int bad = op_badblock(entry, static_cast<int64_t>(offset));
    if (bad != 0) {
      // A bad block (positive) is skipped without marking failure; only a failed query (negative)
      // sets status 1.
      if (bad < 0) status = 1;
      continue;
    }
    if (op_erase(entry, static_cast<uint32_t>(offset), block) != 0) status = 1;
  }
  return status;
}

}  // namespace platform::sim
