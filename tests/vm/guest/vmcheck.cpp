// vmcheck: the VM rig's own probe and flash checker.
//
// In the guest it talks to the kernel's MTD and I2C character devices; on
// the host the rig runs only its file commands (env, payload, blank) on the
// files of a simulated camera, so that both sides are judged by the same
// code. Commands that issue device requests refuse to run outside the guest.
#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <mtd/mtd-user.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/output.h"

namespace {

// Every command prints its findings through g_out and its complaints through g_err, and these wrap
// standard output and standard error by descriptor number.
platform::FdStream g_out(STDOUT_FILENO);
platform::FdStream g_err(STDERR_FILENO);

// Made by the guest's init only; no host has it.
constexpr char kGuestMarker[] = "/vm/guest";

// One boot environment copy is 0x40000 bytes (256 KiB). cmd_env checks only the first copy in FILE
// and ignores any bytes beyond it.
constexpr uint32_t kEnvCopySize = 0x40000;
constexpr uint32_t kEnvHeader = 5;  // CRC word and flag byte

// Printed for an unknown command, a wrong argument count or a malformed flock descriptor, always
// with status 2.
const char kUsage[] =
    "Usage: vmcheck COMMAND ARGS\n"
    "  env FILE                  a boot environment copy: crc, flag, variables\n"
    "  payload FILE DATA ERASESIZE [BAD,...]\n"
    "                            FILE's good blocks hold DATA, then 0xFF to the end\n"
    "  blank FILE                status 0 when every byte is 0xFF\n"
    "  time FILE PROGRAM ARGS... run PROGRAM, write its wall time in seconds to\n"
    "                            FILE, exit with its status\n"
    "  flock FD                  lock the file open as descriptor FD (exclusive,\n"
    "                            not waiting); the lock stays with whoever still\n"
    "                            holds FD open, such as the calling shell\n"
    "guest only:\n"
    "  bad DEV                   the bad erase blocks\n"
    "  write DEV FILE            erase DEV's good blocks, then program FILE's\n"
    "                            pages that are not all 0xFF\n"
    "  eeprom BUS ADDR FILE      fill the chip at the 7-bit ADDR with FILE\n"
    "  eeprom-read BUS ADDR      the chip's 256 bytes, to standard output\n"
    "  floor TRACE               carry out the flash operations of TRACE (lines\n"
    "                            \"erase|program|read FIRST[-LAST]\", numbered over\n"
    "                            the whole chip) and report their cost\n";

// Appends the whole file to `bytes` in 64 KiB reads and retries a read that a signal interrupts.
// On failure it reports the path with the errno text and returns false, and `bytes` may already
// hold part of the file. Every caller turns false into status 2.
bool read_all(const char* path, std::vector<uint8_t>* bytes) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    platform::print_error(g_err, path);
    return false;
  }
  uint8_t chunk[65536];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      platform::print_error(g_err, path);
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    bytes->insert(bytes->end(), chunk, chunk + n);
  }
  ::close(fd);
  return true;
}

// An empty range counts as all 0xFF, so blank accepts an empty file with status 0.
bool all_ff(const uint8_t* data, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    if (data[i] != 0xFF) return false;
  }
  return true;
}

// This is the reflected CRC-32 with polynomial 0xEDB88320, computed a bit at a time. `0u - (crc &
// 1u)` is all ones when the low bit is set and zero otherwise, so the polynomial is XORed in
// without a branch.
uint32_t crc32(const uint8_t* data, size_t count) {
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < count; ++i) {
    crc ^= data[i];
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// Device commands call this after their arguments are checked, so a wrong argument count on the
// host still gets the usage text rather than this refusal.
bool in_guest() {
  struct stat st;
  if (::stat(kGuestMarker, &st) == 0) return true;
  platform::put(g_err, "vmcheck: this command talks to devices and runs only in the VM\n");
  return false;
}

// Adds O_CLOEXEC so that a descriptor never leaks into a program that cmd_time starts. On failure
// it reports the path and returns the negative descriptor.
int open_device(const char* path, int flags) {
  int fd = ::open(path, flags | O_CLOEXEC);
  if (fd < 0) platform::print_error(g_err, path);
  return fd;
}

// ---- file commands ----

int cmd_env(const char* path) {
  std::vector<uint8_t> bytes;
  if (!read_all(path, &bytes)) return 2;
  // The checks below index bytes up to kEnvCopySize without further bounds checks, so this length
  // check must come first.
  if (bytes.size() < kEnvCopySize) {
    platform::print(g_err, "%s: shorter than one copy\n", path);
    return 2;
  }
  // The stored CRC is the first four bytes, read little-endian. It is compared with the CRC of
  // everything after the flag byte up to the end of the copy.
  uint32_t stored = static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
                    static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
  uint32_t computed = crc32(bytes.data() + kEnvHeader, kEnvCopySize - kEnvHeader);
  platform::print(g_out, "crc %s\nflag %u\n", stored == computed ? "ok" : "bad", bytes[4]);
  size_t at = kEnvHeader;
  // The variables are NUL-terminated strings packed from byte 5. An empty string, which is two
  // NULs in a row, ends the list. For example, "a=1\0b=2\0\0" prints "a=1" and then "b=2".
  while (at < kEnvCopySize && bytes[at] != 0) {
    size_t end = at;
    while (end < kEnvCopySize && bytes[end] != 0) ++end;
    // A variable that runs to the end of the copy without a NUL is not printed, and the command
    // still exits 0 after the notice.
    if (end == kEnvCopySize) {
      platform::put(g_out, "(not terminated)\n");
      return 0;
    }
    g_out.write(reinterpret_cast<const char*>(bytes.data() + at), end - at);
    platform::put(g_out, "\n");
    at = end + 1;
  }
  return 0;
}

// Parses a comma-separated list of decimal block numbers. An empty word between two commas rejects
// the whole list, and an empty TEXT leaves `blocks` unchanged.
bool parse_blocks(const char* text, std::set<uint32_t>* blocks) {
  std::string list = text;
  size_t at = 0;
  while (at < list.size()) {
    size_t comma = list.find(',', at);
    if (comma == std::string::npos) comma = list.size();
    std::string word = list.substr(at, comma - at);
    char* end = nullptr;
    unsigned long value = std::strtoul(word.c_str(), &end, 10);
    if (word.empty() || *end != '\0') return false;
    blocks->insert(static_cast<uint32_t>(value));
    at = comma + 1;
  }
  return true;
}

// The writer's layout: the payload on the good blocks in order from the
// start, its last page filled up with 0xFF, the rest of the partition erased.
int cmd_payload(const char* path, const char* data_path, const char* erasesize_text,
                const char* bad_text) {
  std::vector<uint8_t> flash;
  std::vector<uint8_t> data;
  if (!read_all(path, &flash) || !read_all(data_path, &data)) return 2;
  // Base 0 accepts both "131072" and "0x20000". Text that does not parse gives 0, which the next
  // check rejects.
  const uint32_t block = static_cast<uint32_t>(std::strtoul(erasesize_text, nullptr, 0));
  std::set<uint32_t> bad;
  // The flash file must be a whole number of erase blocks, because the walk below indexes it block
  // by block.
  if (block == 0 || flash.size() % block != 0 || (bad_text && !parse_blocks(bad_text, &bad))) {
    platform::put(g_err, "vmcheck payload: bad arguments\n");
    return 2;
  }
  size_t used = 0;
  size_t differ = 0;
  size_t first = SIZE_MAX;
  // For example, take 4 blocks of 0x20000 bytes, block 1 bad and 200000 payload bytes. Block 0
  // must hold payload bytes 0 to 131071, block 2 the remaining 68928 bytes followed by 0xFF, and
  // block 3 only 0xFF. The bad block is never compared.
  const size_t blocks = flash.size() / block;
  for (size_t b = 0; b < blocks; ++b) {
    if (bad.count(static_cast<uint32_t>(b)) != 0) continue;
    for (size_t i = 0; i < block; ++i) {
      // `used` counts good-block bytes walked so far. Once it passes the payload, every byte must
      // be erased, so the padded last page and the untouched blocks are checked alike.
      uint8_t expected = used < data.size() ? data[used] : 0xFF;
      if (flash[b * block + i] != expected) {
        // `first` is a flash offset, which includes the bad blocks skipped before it, and not a
        // payload offset.
        if (differ++ == 0) first = b * block + i;
      }
      ++used;
    }
  }
  // The payload did not fit on the good blocks, so part of it cannot be on the flash whatever the
  // bytes hold. This case is reported before any differences.
  if (used < data.size()) {
    platform::print(g_out, "the good blocks hold %zu bytes, fewer than the %zu payload bytes\n",
                    used, data.size());
    return 1;
  }
  if (differ != 0) {
    platform::print(g_out, "%zu bytes differ, the first at flash offset 0x%zx\n", differ, first);
    return 1;
  }
  platform::print(g_out, "%zu payload bytes, then 0xFF, on %zu good blocks\n", data.size(),
                  blocks - bad.size());
  return 0;
}

int cmd_blank(const char* path) {
  std::vector<uint8_t> bytes;
  if (!read_all(path, &bytes)) return 2;
  return all_ff(bytes.data(), bytes.size()) ? 0 : 1;
}

// ---- device commands (guest only) ----

int cmd_bad(const char* path) {
  int fd = open_device(path, O_RDONLY);
  if (fd < 0) return 2;
  mtd_info_user info{};
  if (ioctl(fd, MEMGETINFO, &info) < 0) {
    platform::print_error(g_err, "MEMGETINFO");
    ::close(fd);
    return 2;
  }
  std::string list;
  // Each erase block is asked about in turn. The list is printed in the comma form that payload's
  // BAD argument accepts, or as "none" when there are no bad blocks.
  for (uint32_t b = 0; b < info.size / info.erasesize; ++b) {
    loff_t offset = static_cast<loff_t>(b) * info.erasesize;
    // MEMGETBADBLOCK returns a positive value for a bad block, 0 for a good one and a negative
    // value on error.
    int bad = ioctl(fd, MEMGETBADBLOCK, &offset);
    if (bad < 0) {
      platform::print_error(g_err, "MEMGETBADBLOCK");
      ::close(fd);
      return 2;
    }
    if (bad == 0) continue;
    if (!list.empty()) list += ',';
    list += std::to_string(b);
  }
  ::close(fd);
  platform::print(g_out, "%s\n", list.empty() ? "none" : list.c_str());
  return 0;
}

// Erases every good block of the device; bad blocks keep their marker.
bool erase_good_blocks(int fd, const mtd_info_user& info, const char* path) {
  // Walks the whole device, not just the part the file will cover, so any old data past the file
  // is left erased.
  for (uint32_t start = 0; start < info.size; start += info.erasesize) {
    loff_t offset = start;
    int bad = ioctl(fd, MEMGETBADBLOCK, &offset);
    if (bad < 0) {
      platform::print_error(g_err, "MEMGETBADBLOCK");
      return false;
    }
    if (bad > 0) continue;
    // The range is relative to the start of this MTD device and covers exactly one erase block.
    erase_info_user range{start, info.erasesize};
    if (ioctl(fd, MEMERASE, &range) < 0) {
      platform::print_error(g_err, path);
      return false;
    }
  }
  return true;
}

int cmd_write(const char* path, const char* file) {
  std::vector<uint8_t> bytes;
  if (!read_all(file, &bytes)) return 2;
  int fd = open_device(path, O_RDWR);
  if (fd < 0) return 2;
  mtd_info_user info{};
  // The file must fit the device and end on a page boundary, because the program loop below writes
  // whole pages only.
  if (ioctl(fd, MEMGETINFO, &info) < 0 || bytes.size() > info.size ||
      bytes.size() % info.writesize != 0) {
    platform::print(g_err, "%s: %s does not fit in whole pages\n", path, file);
    ::close(fd);
    return 2;
  }
  // All good blocks are erased before any page is programmed, because NAND pages can be programmed
  // only after an erase.
  if (!erase_good_blocks(fd, info, path)) {
    ::close(fd);
    return 2;
  }
  for (size_t at = 0; at < bytes.size(); at += info.writesize) {
    if (all_ff(bytes.data() + at, info.writesize)) continue;  // erased flash stays unprogrammed
    // Each page goes to the same offset it has in FILE. Nothing here skips bad blocks, so FILE's
    // layout decides where the data lands.
    if (::pwrite(fd, bytes.data() + at, info.writesize, static_cast<off_t>(at)) !=
        static_cast<ssize_t>(info.writesize)) {
      platform::print_error(g_err, path);
      ::close(fd);
      return 2;
    }
  }
  ::close(fd);
  return 0;
}

// The monotonic clock is used so that a change to the wall clock during a run cannot distort the
// measured times.
double monotonic_seconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// The partitions as /proc/mtd lists them, laid end to end from the chip's
// start (the rig's partition list has no gaps).
struct Partition {
  // The device node, such as /dev/mtd3, taken from /proc/mtd's first column without its colon.
  std::string path;
  std::string name;
  // The byte offset on the whole chip, found by adding up the sizes of the earlier partitions.
  uint64_t start = 0;
  uint64_t size = 0;
  // Set by cmd_floor once every partition is opened, and used for each request that falls in this
  // partition.
  int fd = -1;
};

bool read_partitions(std::vector<Partition>* partitions) {
  std::ifstream list("/proc/mtd");
  std::string line;
  std::getline(list, line);  // the column heads
  uint64_t at = 0;
  while (std::getline(list, line)) {
    std::istringstream fields(line);
    std::string device, size, erasesize, name;
    // A line that does not split into four fields, or whose device field lacks the trailing colon,
    // makes the whole list fail. Names are split on whitespace.
    if (!(fields >> device >> size >> erasesize >> name) || device.back() != ':') return false;
    Partition part;
    part.path = "/dev/" + device.substr(0, device.size() - 1);
    // The surrounding quotes are stripped, so a partition listed as "env" gets the name env.
    part.name = name.size() >= 2 ? name.substr(1, name.size() - 2) : name;
    part.start = at;
    // /proc/mtd gives sizes in hexadecimal without a 0x prefix, hence base 16.
    part.size = std::strtoull(size.c_str(), nullptr, 16);
    at += part.size;
    partitions->push_back(part);
  }
  return !partitions->empty();
}

// A parameter that is missing or unreadable reads as 0.
unsigned nandsim_parameter(const char* name) {
  std::ifstream file(std::string("/sys/module/nandsim/parameters/") + name);
  unsigned value = 0;
  file >> value;
  return value;
}

// Counts are in erase blocks for erases and in pages for programs and reads.
struct FlashWork {
  uint64_t erases = 0;
  uint64_t programs = 0;
  uint64_t reads = 0;
  // The page reads that fall in partitions whose names start with "env", and which are also
  // counted in `reads`.
  uint64_t environment_reads = 0;
};

// One run of the trace within one partition.
bool carry_out(const std::string& op, Partition& part, uint64_t offset, uint64_t length,
               std::vector<uint8_t>& buffer) {
  if (op == "erase") {
    // `offset` and `length` are relative to the partition and are narrowed to the 32-bit fields of
    // erase_info_user.
    erase_info_user range{static_cast<uint32_t>(offset), static_cast<uint32_t>(length)};
    if (ioctl(part.fd, MEMERASE, &range) == 0) return true;
    platform::print_error(g_err, part.path.c_str());
    return false;
  }
  for (uint64_t done = 0; done < length;) {
    // Programs and reads go in pieces of at most the 1 MiB buffer. A short transfer counts as
    // failure, just as an error does.
    const size_t piece = static_cast<size_t>(std::min<uint64_t>(length - done, buffer.size()));
    const off_t at = static_cast<off_t>(offset + done);
    const ssize_t n = op == "program" ? ::pwrite(part.fd, buffer.data(), piece, at)
                                      : ::pread(part.fd, buffer.data(), piece, at);
    if (n != static_cast<ssize_t>(piece)) {
      platform::print_error(g_err, part.path.c_str());
      return false;
    }
    done += piece;
  }
  return true;
}

// The flash's own floor for a piece of work: the same erases, page programs
// and page reads, issued in the same order by a program that does nothing
// else, in as few requests as the runs allow.
int cmd_floor(const char* trace_path) {
  std::vector<Partition> parts;
  if (!read_partitions(&parts)) {
    platform::put(g_err, "vmcheck floor: cannot read /proc/mtd\n");
    return 2;
  }
  mtd_info_user info{};
  for (Partition& part : parts) {
    part.fd = open_device(part.path.c_str(), O_RDWR);
    if (part.fd < 0) return 2;
  }
  // The first partition's erase and page sizes are used to convert every run and to count work in
  // every partition.
  if (ioctl(parts[0].fd, MEMGETINFO, &info) < 0) {
    platform::print_error(g_err, "MEMGETINFO");
    return 2;
  }
  struct Run {
    std::string op;
    uint64_t from, to;  // bytes over the whole chip
  };
  std::vector<Run> runs;
  std::ifstream trace(trace_path);
  if (!trace) {
    platform::print_error(g_err, trace_path);
    return 2;
  }
  std::string line;
  while (std::getline(trace, line)) {
    std::istringstream fields(line);
    std::string op, span;
    if (!(fields >> op >> span) || (op != "erase" && op != "program" && op != "read")) {
      platform::print(g_err, "vmcheck floor: bad trace line \"%s\"\n", line.c_str());
      return 2;
    }
    // FIRST and LAST count erase blocks for erase and pages otherwise, and the range is inclusive.
    // For example, "program 64-127" with 2048-byte pages becomes bytes 131072 to 262144.
    const uint64_t first = std::strtoull(span.c_str(), nullptr, 10);
    const size_t dash = span.find('-');
    const uint64_t last =
        dash == std::string::npos ? first : std::strtoull(span.c_str() + dash + 1, nullptr, 10);
    const uint64_t unit = op == "erase" ? info.erasesize : info.writesize;
    runs.push_back({op, first * unit, (last + 1) * unit});
  }

  // Pages of pseudo-random data: what is programmed does not change the cost.
  std::vector<uint8_t> buffer(1 << 20);
  // A xorshift32 generator with shifts 13, 17 and 5 fills the buffer once. Reads later overwrite
  // it, which does not matter because its content is never checked.
  uint32_t x = 2463534242u;
  for (uint8_t& byte : buffer) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    byte = static_cast<uint8_t>(x);
  }

  FlashWork work;
  const double started = monotonic_seconds();
  for (const Run& run : runs) {
    for (Partition& part : parts) {
      // A run is cut at partition boundaries and issued once per partition it touches. For
      // example, "erase 1-2" with 0x20000-byte blocks and a partition boundary at 0x40000 gives
      // two requests, one at offset 0x20000 in the first partition and one at offset 0 in the
      // second.
      const uint64_t from = std::max(run.from, part.start);
      const uint64_t to = std::min(run.to, part.start + part.size);
      if (from >= to) continue;
      if (!carry_out(run.op, part, from - part.start, to - from, buffer)) return 2;
      if (run.op == "erase") work.erases += (to - from) / info.erasesize;
      if (run.op == "program") work.programs += (to - from) / info.writesize;
      if (run.op == "read") {
        work.reads += (to - from) / info.writesize;
        if (part.name.rfind("env", 0) == 0) work.environment_reads += (to - from) / info.writesize;
      }
    }
  }
  const double seconds = monotonic_seconds() - started;
  for (Partition& part : parts) ::close(part.fd);

  // The chip's busy time alone, from the simulator's own delays.
  double delays = 0;
  // With the simulator's delays off, or unreadable, the busy time is reported as 0. The code takes
  // erase_delay as milliseconds per block and programm_delay and access_delay as microseconds per
  // page.
  if (nandsim_parameter("do_delays") != 0) {
    delays = static_cast<double>(work.erases) * nandsim_parameter("erase_delay") / 1e3 +
             static_cast<double>(work.programs) * nandsim_parameter("programm_delay") / 1e6 +
             static_cast<double>(work.reads) * nandsim_parameter("access_delay") / 1e6;
  }
  // The result is a single line of key=value pairs: measured seconds, the counts and the
  // simulator's busy time.
  platform::print(g_out,
                  "seconds=%.3f erases=%llu programs=%llu reads=%llu environment_reads=%llu "
                  "delays=%.3f\n",
                  seconds, static_cast<unsigned long long>(work.erases),
                  static_cast<unsigned long long>(work.programs),
                  static_cast<unsigned long long>(work.reads),
                  static_cast<unsigned long long>(work.environment_reads), delays);
  return 0;
}

// Runs a program and keeps its wall time; the exit status is the program's.
int cmd_time(const char* file, char** argv) {
  // The clock starts before the fork, so the time includes starting and waiting for the program.
  const double started = monotonic_seconds();
  const pid_t child = ::fork();
  if (child < 0) {
    platform::print_error(g_err, "fork");
    return 2;
  }
  if (child == 0) {
    ::execvp(argv[0], argv);
    // This is reached only if execvp fails. Status 127 follows the shell's convention for a
    // command that could not be run.
    platform::print_error(g_err, argv[0]);
    ::_exit(127);
  }
  int status = 0;
  // The wait is retried when a signal interrupts it, so the child's real status is not lost.
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) {
      platform::print_error(g_err, "waitpid");
      return 2;
    }
  }
  const double seconds = monotonic_seconds() - started;
  FILE* out = std::fopen(file, "w");
  if (out == nullptr) {
    platform::print_error(g_err, file);
    return 2;
  }
  std::fprintf(out, "%.3f\n", seconds);
  std::fclose(out);
  // A program killed by a signal gives 128 plus the signal number, as a shell reports it.
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + WTERMSIG(status);
}

int cmd_flock(const char* fd_text) {
  char* end = nullptr;
  const long fd = std::strtol(fd_text, &end, 10);
  // Rejects an empty or partly numeric FD and anything outside int's range before the cast below.
  if (*fd_text == '\0' || *end != '\0' || fd < 0 || fd > INT32_MAX) {
    platform::put(g_err, kUsage);
    return 2;
  }
  // LOCK_NB makes a lock held elsewhere fail at once with status 1, which keeps it apart from the
  // usage error's 2. The lock belongs to the open file, so it outlives this process.
  if (::flock(static_cast<int>(fd), LOCK_EX | LOCK_NB) < 0) {
    platform::print_error(g_err, "flock");
    return 1;
  }
  return 0;
}

// One SMBus byte-data transfer: a single byte read from or written to register `command` of the
// selected chip.
int smbus(int fd, uint8_t read_write, uint8_t command, i2c_smbus_data* data) {
  i2c_smbus_ioctl_data request{};
  request.read_write = read_write;
  request.command = command;
  request.size = I2C_SMBUS_BYTE_DATA;
  request.data = data;
  return ioctl(fd, I2C_SMBUS, &request);
}

// The bus with the chip at `address_text` selected: the descriptor, or -1
// after the report.
int open_chip(const char* bus, const char* address_text) {
  int fd = open_device(bus, O_RDWR);
  if (fd < 0) return -1;
  // The address is parsed with base 0, so it may be decimal or 0x-prefixed. Every later transfer
  // on this descriptor goes to that chip.
  if (ioctl(fd, I2C_SLAVE, std::strtoul(address_text, nullptr, 0)) < 0) {
    platform::print_error(g_err, "I2C_SLAVE");
    ::close(fd);
    return -1;
  }
  return fd;
}

int cmd_eeprom(const char* bus, const char* address_text, const char* file) {
  std::vector<uint8_t> bytes;
  if (!read_all(file, &bytes)) return 2;
  // Only the first 256 bytes are written, one register each from register 0. A shorter file leaves
  // the higher registers as they were.
  if (bytes.size() > 256) bytes.resize(256);
  int fd = open_chip(bus, address_text);
  if (fd < 0) return 2;
  for (size_t reg = 0; reg < bytes.size(); ++reg) {
    i2c_smbus_data data{};
    data.byte = bytes[reg];
    if (smbus(fd, I2C_SMBUS_WRITE, static_cast<uint8_t>(reg), &data) < 0) {
      platform::print_error(g_err, "I2C_SMBUS write");
      ::close(fd);
      return 2;
    }
  }
  ::close(fd);
  return 0;
}

// Byte by byte, as the tool reads the chip, so the dump shows what it saw.
int cmd_eeprom_read(const char* bus, const char* address_text) {
  int fd = open_chip(bus, address_text);
  if (fd < 0) return 2;
  std::string bytes;
  // All 256 registers are read. The bytes go out raw, with no newline, so the output can be
  // compared byte for byte with a file.
  for (int reg = 0; reg < 256; ++reg) {
    i2c_smbus_data data{};
    if (smbus(fd, I2C_SMBUS_READ, static_cast<uint8_t>(reg), &data) < 0) {
      platform::print_error(g_err, "I2C_SMBUS read");
      ::close(fd);
      return 2;
    }
    bytes += static_cast<char>(data.byte);
  }
  ::close(fd);
  g_out.write(bytes.data(), bytes.size());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  if (command == "env" && argc == 3) return cmd_env(argv[2]);
  if (command == "payload" && (argc == 5 || argc == 6)) {
    return cmd_payload(argv[2], argv[3], argv[4], argc == 6 ? argv[5] : nullptr);
  }
  if (command == "blank" && argc == 3) return cmd_blank(argv[2]);
  // argv[argc] is null, so argv + 3 is the null-terminated list that execvp needs.
  if (command == "time" && argc >= 4) return cmd_time(argv[2], argv + 3);
  if (command == "flock" && argc == 3) return cmd_flock(argv[2]);
  // Only the argument count is checked before the guest check, so a misused device command prints
  // usage on any host.
  const bool device = (command == "bad" && argc == 3) || (command == "write" && argc == 4) ||
                      (command == "eeprom" && argc == 5) ||
                      (command == "eeprom-read" && argc == 4) || (command == "floor" && argc == 3);
  if (!device) {
    platform::put(g_err, kUsage);
    return 2;
  }
  if (!in_guest()) return 2;
  if (command == "bad") return cmd_bad(argv[2]);
  if (command == "write") return cmd_write(argv[2], argv[3]);
  if (command == "floor") return cmd_floor(argv[2]);
  if (command == "eeprom-read") return cmd_eeprom_read(argv[2], argv[3]);
  // By this point every other device command has returned, so the remaining command is eeprom with
  // its three arguments.
  return cmd_eeprom(argv[2], argv[3], argv[4]);
}
