// What the identity EEPROM code asks of the I2C bus: the bus device and the
// chip's address, the one-byte widths before a read sequence, one transfer
// per byte with the register in it, the handle closed on every path, and
// never a write to the chip. A recording bus stands in for the camera.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bootenv/bootenv.h"
#include "eeprom/dm2016.h"
#include "platform/output.h"
#include "platform/platform.h"

namespace {

constexpr int kBusFd = 7;

// Serves `chip` bytes on /dev/i2c-2 and notes every request, one a line;
// nothing else exists on this camera.
class RecordingBus : public platform::Platform {
 public:
  std::string chip;
  bool bus_present = true;
  int failing_register = -1;  // the chip does not answer this read
  int silent_register = -1;   // the bus returns no data for this read
  std::vector<std::string> calls;

  platform::Stream& out() override { return out_; }
  platform::Stream& err() override { return err_; }
  std::string out_text() const { return out_.text(); }

  int open(const char* path, int flags, unsigned) override {
    const bool rdwr = (flags & O_ACCMODE) == O_RDWR;
    calls.push_back(std::string("open ") + path + (rdwr ? " rdwr" : " not-rdwr"));
    if (std::strcmp(path, "/dev/i2c-2") != 0 || !bus_present) return fail(ENOENT);
    return kBusFd;
  }
  int close(int fd) override { return note(fd, "close"); }
  ssize_t read(int fd, void*, size_t count) override {
    return refuse(fd, "read " + std::to_string(count), EIO);
  }
  ssize_t write(int fd, const void*, size_t count) override {
    return refuse(fd, "write " + std::to_string(count), EIO);
  }
  ssize_t pread(int fd, void*, size_t, int64_t) override { return refuse(fd, "pread", EIO); }
  ssize_t pwrite(int fd, const void*, size_t, int64_t) override {
    return refuse(fd, "pwrite", EIO);
  }
  int64_t lseek(int fd, int64_t, int) override { return refuse(fd, "lseek", ESPIPE); }
  int fstat(int fd, platform::FileStatus*) override { return refuse(fd, "fstat", EBADF); }
  int stat(const char*, platform::FileStatus*) override { return fail(ENOENT); }
  int lstat(const char*, platform::FileStatus*) override { return fail(ENOENT); }
  int make_directory(const char*, unsigned) override { return fail(EROFS); }
  uint32_t user_id() override { return 0; }
  int unlink(const char*) override { return fail(ENOENT); }
  int rename(const char*, const char*) override { return fail(ENOENT); }
  int standard_input() override { return fail(EBADF); }
  int wait_readable(int, int) override { return fail(EBADF); }
  int lock_exclusive(int) override { return fail(EBADF); }
  int mtd_get_info(int fd, platform::MtdInfo*) override { return refuse(fd, "mtd", ENOTTY); }
  int mtd_get_bad_block(int fd, int64_t) override { return refuse(fd, "mtd", ENOTTY); }
  int mtd_erase(int fd, const platform::EraseRange&) override { return refuse(fd, "mtd", ENOTTY); }
  int mtd_unlock(int fd, const platform::EraseRange&) override { return refuse(fd, "mtd", ENOTTY); }
  int mtd_lock(int fd, const platform::EraseRange&) override { return refuse(fd, "mtd", ENOTTY); }

  int i2c_set_slave(int fd, unsigned address) override {
    char line[32];
    std::snprintf(line, sizeof line, "slave 0x%x", address);
    return note(fd, line);
  }
  int i2c_set_byte_widths(int fd) override { return note(fd, "widths"); }
  ssize_t i2c_read_byte(int fd, uint8_t reg, uint8_t* value) override {
    char line[32];
    std::snprintf(line, sizeof line, "byte 0x%02x", reg);
    if (note(fd, line) != 0) return -1;
    if (reg == failing_register || static_cast<size_t>(reg) >= chip.size()) return fail(EIO);
    *value = reg;
    if (reg == silent_register) return 0;
    *value = static_cast<uint8_t>(chip[reg]);
    return 1;
  }

  int run_shell(const char* command) override {
    calls.push_back(std::string("shell ") + command);
    return 127;
  }
  int run_pipe(const char* command, std::string*) override {
    calls.push_back(std::string("pipe ") + command);
    return fail(ENOENT);
  }
  void pause_seconds(unsigned) override {}
  void sync_filesystems() override {}
  uint64_t monotonic_ms() override { return 0; }

 private:
  static int fail(int error) {
    errno = error;
    return -1;
  }
  // Records `what`; a request on anything but the open bus fails.
  int note(int fd, const std::string& what) {
    calls.push_back(fd == kBusFd ? what : what + " on fd " + std::to_string(fd));
    return fd == kBusFd ? 0 : fail(EBADF);
  }
  // Records `what` and fails it: the chip takes nothing but byte reads.
  int refuse(int fd, const std::string& what, int error) {
    note(fd, what);
    return fail(error);
  }

  platform::StringStream out_;
  platform::StringStream err_;
};

// The requests of reading registers first..last, one transfer each.
std::vector<std::string> byte_reads(unsigned first, unsigned last) {
  std::vector<std::string> reads;
  for (unsigned reg = first; reg <= last; ++reg) {
    char line[16];
    std::snprintf(line, sizeof line, "byte 0x%02x", reg);
    reads.push_back(line);
  }
  return reads;
}

std::vector<std::string> session(const std::vector<std::string>& reads) {
  std::vector<std::string> calls = {"open /dev/i2c-2 rdwr", "slave 0xa0", "widths"};
  calls.insert(calls.end(), reads.begin(), reads.end());
  calls.push_back("close");
  return calls;
}

const char kChip[] = "NTC29H6301SA100E0110N00040000123";  // 32 characters, then more
const std::string kChipBytes = std::string(kChip) + "tail-never-read";

struct BusCase {
  const char* case_name;
  bool probe;  // the presence probe, else the chip information
  bool bus_present = true;
  int failing_register = -1;
  std::vector<std::string> expected_calls;
  const char* expected_out = "";
  int expected_present = 0;        // probe
  const char* expected_info = "";  // chip information
};

class Dm2016BusTest : public ::testing::TestWithParam<BusCase> {};

TEST_P(Dm2016BusTest, AsksTheBusExactlyThis) {
  const BusCase& c = GetParam();
  RecordingBus bus;
  bus.chip = kChipBytes;
  bus.bus_present = c.bus_present;
  bus.failing_register = c.failing_register;

  if (c.probe) {
    EXPECT_EQ(eeprom::dm2016_probe(bus), c.expected_present);
  } else {
    bootenv::EnvStore unloaded(bus);  // no "chipinfo": the chip is read
    char info[eeprom::kChipInfoLength + 1] = {};
    ASSERT_EQ(eeprom::get_chipinfo(bus, unloaded, info), 0);
    EXPECT_EQ(std::string(info), c.expected_info);
  }
  EXPECT_EQ(bus.calls, c.expected_calls);
  EXPECT_EQ(bus.out_text(), c.expected_out);
}

INSTANTIATE_TEST_SUITE_P(
    Operations, Dm2016BusTest,
    ::testing::Values(
        BusCase{.case_name = "ProbeReadsRegisterZero",
                .probe = true,
                .expected_calls = session(byte_reads(0, 0)),
                .expected_present = 1},
        BusCase{.case_name = "ProbeChipSilent",
                .probe = true,
                .failing_register = 0,
                .expected_calls = session(byte_reads(0, 0)),
                .expected_out = "dm2016 read addr 0x0 error. \n"},
        BusCase{.case_name = "ProbeNoBus",
                .probe = true,
                .bus_present = false,
                .expected_calls = {"open /dev/i2c-2 rdwr"},
                .expected_out = "Unable to open i2c bus 2!!!\n"},
        BusCase{.case_name = "ChipinfoReadsTheFirst32Bytes",
                .probe = false,
                .expected_calls = session(byte_reads(0, 31)),
                .expected_info = kChip},
        BusCase{.case_name = "ChipinfoStopsAtTheFailedByte",
                .probe = false,
                .failing_register = 5,
                .expected_calls = session(byte_reads(0, 5)),
                .expected_out = "dm2016 read addr 0x5 error. \n",
                .expected_info = eeprom::kChipInfoDefault},
        BusCase{.case_name = "ChipinfoNoBus",
                .probe = false,
                .bus_present = false,
                .expected_calls = {"open /dev/i2c-2 rdwr"},
                .expected_out = "Unable to open i2c bus 2!!!\ndm2016 read addr 0x0 error. \n",
                .expected_info = eeprom::kChipInfoDefault}),
    [](const auto& info) { return std::string(info.param.case_name); });

TEST(Dm2016ReadTest, TransfersOneByteAtEachRegisterAndTakesNoDataAsNoError) {
  // Given a read that runs over register 0xFF, the register wraps to the
  // chip's first byte; a transfer that brings no data is no error, and its
  // byte stays as the bus left it (the fake, like the backends, leaves the
  // register's number).
  RecordingBus bus;
  bus.chip = std::string(256, '\0');
  for (size_t i = 0; i < bus.chip.size(); ++i) bus.chip[i] = static_cast<char>(0xFF - i);
  bus.silent_register = 0x01;
  const int handle = eeprom::dm2016_open(bus);
  ASSERT_EQ(handle, kBusFd);
  uint8_t buffer[4] = {};

  ASSERT_EQ(eeprom::read_dm2016_eeprom(bus, handle, 0x1FE, 4, buffer), 0);
  bus.close(handle);
  EXPECT_EQ(bus.calls,
            (std::vector<std::string>{"open /dev/i2c-2 rdwr", "slave 0xa0", "widths", "byte 0xfe",
                                      "byte 0xff", "byte 0x00", "byte 0x01", "close"}));
  EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 4),
            (std::vector<uint8_t>{0x01, 0x00, 0xFF, 0x01}));
}

}  // namespace
