// Faults of the simulated camera: operations that fail or are slow, shell
// commands that report a status, the power cut, and rules that cannot be
// parsed.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "platform/sim/sim_platform.h"
#include "tests/support/sim_camera.h"

namespace {

using platform::FileHandle;
using platform::sim::FaultRules;
using platform::sim::OpKind;
using platform::sim::PowerCut;
using platform::sim::SimPlatform;
using testing_support::TempDir;

// Four 16 KiB NAND blocks of 2 KiB pages, all good.
constexpr uint32_t kBlock = 0x4000;
constexpr uint32_t kPage = 2048;
constexpr uint32_t kNandSize = 4 * kBlock;
const char* const kGeometry = "type=nand\nerasesize=0x4000\nwritesize=2048\noobsize=64\n";

// Every test gets two erased NAND devices of the same geometry: mtd4, where the rules aim, and
// mtd5, which shows that a rule on one path leaves another path alone.
class SimFaultsTest : public ::testing::Test {
 protected:
  // The device files are written before any platform exists, because each test builds its platform
  // later through with_faults.
  SimFaultsTest() {
    root_.write("dev/mtd4", std::string(kNandSize, '\xFF'));
    root_.write("dev/mtd4.geometry", kGeometry);
    root_.write("dev/mtd5", std::string(kNandSize, '\xFF'));
    root_.write("dev/mtd5.geometry", kGeometry);
  }
  // A platform on the root with these rules in R/faults.
  SimPlatform& with_faults(const std::string& faults) {
    // The rules file is written first, and then emplace destroys any earlier platform and builds a
    // fresh one on the root. The error stream err_ is where faults_valid failures can be read.
    root_.write("faults", faults);
    sim_.emplace(root_.path(), out_, err_);
    return *sim_;
  }
  // This reads the host file behind /dev/mtd4 directly, so it shows what reached the flash, not
  // what the platform reports.
  std::string flash(uint32_t start, uint32_t length) {
    return root_.read("dev/mtd4").substr(start, length);
  }

  TempDir root_;
  platform::StringStream out_;
  platform::StringStream err_;
  std::optional<SimPlatform> sim_;
};

// ---- fail ----

struct FailCase {
  const char* name;
  const char* rule;
  // Does one operation of the rule's kind on `path`, open as `fd` (an open
  // opens the path itself): its result, -1 on failure.
  std::function<int(SimPlatform&, int fd, const char* path)> operation;
  // This is compared with errno right after the failing call, so it is the host errno value and
  // not a negated code.
  int error;  // what the failing one gives
};

// The descriptor is closed again so that repeated opens hold nothing, and the fd argument is
// ignored. Any result of 0 or more counts as success.
int do_open(SimPlatform& sim, int, const char* path) {
  int fd = sim.open(path, O_RDONLY);
  if (fd >= 0) sim.close(fd);
  return fd;
}
int do_read(SimPlatform& sim, int fd, const char*) {
  char byte;
  // Reads one byte at offset 0, so success is 1.
  return static_cast<int>(sim.pread(fd, &byte, 1, 0));
}
// Programs one whole page of zeros at offset 0, so success is 2048. Each call writes the same
// page.
int do_write(SimPlatform& sim, int fd, const char*) {
  const std::string page(kPage, '\0');
  return static_cast<int>(sim.pwrite(fd, page.data(), page.size(), 0));
}
// Erases only the first 16 KiB block, so success is 0.
int do_erase(SimPlatform& sim, int fd, const char*) { return sim.mtd_erase(fd, {0, kBlock}); }
// Queries the block at offset 0. The fixture's blocks are all good, so 0 is expected.
int do_badblock(SimPlatform& sim, int fd, const char*) { return sim.mtd_get_bad_block(fd, 0); }
int do_info(SimPlatform& sim, int fd, const char*) {
  platform::MtdInfo info;
  return sim.mtd_get_info(fd, &info);
}

class SimFailTest : public SimFaultsTest, public ::testing::WithParamInterface<FailCase> {};

// Given a rule for the second operation of a kind on /dev/mtd4, exactly that
// one fails with the rule's error; the same kind on another device and the
// third one go through.
TEST_P(SimFailTest, OnlyTheNthOperationOnThePathFails) {
  // Worked count for nth 2: first is the first operation on /dev/mtd4, second is the failing one,
  // and third is the third. The Open case counts differently, as noted below.
  const FailCase& c = GetParam();
  // The leading comment line also checks that the parser skips comments.
  SimPlatform& sim = with_faults(std::string("# the second one\n") + c.rule + "\n");
  ASSERT_TRUE(sim.faults_valid()) << err_.text();
  // mtd5 is opened before mtd4, so its operations precede the ruled ones. They must not add to the
  // count for /dev/mtd4.
  FileHandle other(sim, sim.open("/dev/mtd5", O_RDWR));
  ASSERT_TRUE(other.valid());
  EXPECT_GE(c.operation(sim, other.get(), "/dev/mtd5"), 0);
  // For the Open case this open is the first open of /dev/mtd4. The do_open calls below are the
  // second, third and fourth, which is why that rule says 3.
  FileHandle nand(sim, sim.open("/dev/mtd4", O_RDWR));
  ASSERT_TRUE(nand.valid());
  const int first = c.operation(sim, nand.get(), "/dev/mtd4");
  // errno is cleared so that the value taken next comes from the second call and not from an
  // earlier one.
  errno = 0;
  const int second = c.operation(sim, nand.get(), "/dev/mtd4");
  // errno is captured before the third call can overwrite it.
  const int error = errno;
  const int third = c.operation(sim, nand.get(), "/dev/mtd4");
  EXPECT_GE(first, 0);
  EXPECT_EQ(second, -1);
  EXPECT_EQ(error, c.error);
  EXPECT_GE(third, 0);
}

// The Erase rule names no errno and expects EIO, the default that ReadsEveryRuleWithDefaults also
// shows. The Info rule uses extra spaces, a tab, and the bare number 25, which is ENOTTY on Linux.
INSTANTIATE_TEST_SUITE_P(
    Sim, SimFailTest,
    ::testing::Values(
        // The descriptor the others use is the first open.
        FailCase{"Open", "fail open /dev/mtd4 3 ENOENT", do_open, ENOENT},
        FailCase{"Read", "fail read /dev/mtd4 2 EBADMSG", do_read, EBADMSG},
        FailCase{"Write", "fail write /dev/mtd4 2 ENOSPC", do_write, ENOSPC},
        FailCase{"Erase", "fail erase /dev/mtd4 2", do_erase, EIO},
        FailCase{"BadBlock", "fail badblock /dev/mtd4 2 EINVAL", do_badblock, EINVAL},
        FailCase{"InfoWithAnErrorNumber", "fail info  /dev/mtd4\t2 25", do_info, ENOTTY}),
    [](const auto& info) { return std::string(info.param.name); });

// A failed write or erase changes no flash and is no flash operation.
TEST_F(SimFaultsTest, FailedFlashOperationsChangeNothing) {
  // Neither rule gives NTH, so each one fails only the first operation of its kind (nth defaults
  // to 1).
  SimPlatform& sim = with_faults("fail write /dev/mtd4\nfail erase /dev/mtd4\n");
  FileHandle nand(sim, sim.open("/dev/mtd4", O_RDWR));
  const std::string page(kPage, '\0');
  EXPECT_EQ(sim.pwrite(nand.get(), page.data(), page.size(), 0), -1);
  EXPECT_EQ(flash(0, kPage), std::string(kPage, '\xFF'));
  // The write rule has fired once, so the same write now goes through and returns 2048.
  EXPECT_EQ(sim.pwrite(nand.get(), page.data(), page.size(), 0), kPage);
  EXPECT_EQ(sim.mtd_erase(nand.get(), {0, kBlock}), -1);
  // The page still holds the zeros just written, so the failed erase left the block unerased.
  EXPECT_EQ(flash(0, kPage), page);
  EXPECT_EQ(sim.flash_operations(), 1u);
  // Offset and length are logged as eight hex digits: 0x800 is one 2048-byte page. The failed
  // operations leave no line.
  EXPECT_EQ(root_.read("flash.log"), "write /dev/mtd4 0x00000000 0x00000800\n");
}

// ---- slow ----

// A slow rule makes every operation of its kind on its path wait, and only
// those: the write on /dev/mtd4 still writes, the read there and the write
// on /dev/mtd5 do not wait.
TEST_F(SimFaultsTest, SlowRulesDelayOnlyTheirOperations) {
  // The wait is 100000 microseconds, which is 100 ms for each write on /dev/mtd4.
  SimPlatform& sim = with_faults("slow write /dev/mtd4 100000\n");
  ASSERT_TRUE(sim.faults_valid()) << err_.text();
  FileHandle nand(sim, sim.open("/dev/mtd4", O_RDWR));
  FileHandle other(sim, sim.open("/dev/mtd5", O_RDWR));
  const std::string page(kPage, '\0');
  const auto timed = [](const std::function<void()>& operation) {
    const auto start = std::chrono::steady_clock::now();
    operation();
    return std::chrono::steady_clock::now() - start;
  };
  // Two delayed writes, so at least 2 × 100 ms = 200 ms must pass.
  const auto slow = timed([&] {
    for (int i = 0; i < 2; ++i)
      EXPECT_EQ(sim.pwrite(nand.get(), page.data(), page.size(), i * kPage), kPage);
  });
  EXPECT_GE(slow, std::chrono::milliseconds(200));
  // The delay does not stop the data: both pages are programmed to zeros.
  EXPECT_EQ(flash(0, 2 * kPage), std::string(2 * kPage, '\0'));
  char byte = 0;
  const auto quick = timed([&] {
    EXPECT_EQ(sim.pread(nand.get(), &byte, 1, 0), 1);
    EXPECT_EQ(sim.pwrite(other.get(), page.data(), page.size(), 0), kPage);
  });
  // A bound below one delay shows that neither the read on mtd4 nor the write on mtd5 waited.
  EXPECT_LT(quick, std::chrono::milliseconds(100));
}

// ---- status ----

// A command told to fail is logged and not carried out.
TEST_F(SimFaultsTest, StatusRulesReplaceTheCommand) {
  // Gives the grep in the pipe a line to match, so an empty output shows the pipe did not run.
  root_.write("proc/mtd", "dev:    size   erasesize  name\nmtd4: 00010000 00004000 \"ker2\"\n");
  SimPlatform& sim =
      with_faults("status reboot 1\nstatus flash_erase 0\nstatus cat 3\nstatus sync 0\n");
  FileHandle nand(sim, sim.open("/dev/mtd4", O_RDWR));
  const std::string page(kPage, '\0');
  // A page of zeros is programmed first, so a real erase would show up as 0xFF.
  ASSERT_EQ(sim.pwrite(nand.get(), page.data(), page.size(), 0), kPage);

  // The reboot returns the rule's status 1 and is not carried out, so no restart becomes due.
  EXPECT_EQ(sim.run_shell("reboot"), 1);
  EXPECT_FALSE(sim.restart_due());
  EXPECT_EQ(sim.run_shell("/usr/sbin/flash_erase /dev/mtd4 0 0"), 0);
  EXPECT_EQ(flash(0, kPage), page);  // nothing erased
  // Pre-filled so that an empty result shows run_pipe replaced the output.
  std::string output = "left over";
  EXPECT_EQ(sim.run_pipe("cat /proc/mtd | grep ker2 \n", &output), 0);
  EXPECT_EQ(output, "");
  // No rule names echo, yet the command is still logged.
  EXPECT_EQ(sim.run_shell("echo 3 > /proc/sys/vm/drop_caches"), 0);  // no rule
  // Every command is logged verbatim, ruled or not, including the trailing space of the pipe.
  EXPECT_EQ(root_.read("shell.log"),
            "reboot\n/usr/sbin/flash_erase /dev/mtd4 0 0\ncat /proc/mtd | grep ker2 \n"
            "echo 3 > /proc/sys/vm/drop_caches\n");
  EXPECT_EQ(err_.text(), "");
}

// ---- powercut ----

struct CutCase {
  const char* name;
  std::function<int(SimPlatform&, int fd)> cut;
  uint32_t start;  // of the flash that shows the cut
  std::string expected;
};

// kErased is one block of 0xFF and kProgrammed one block of zeros; the expected images are built
// from whole blocks of these.
const std::string kErased(kBlock, '\xFF');
const std::string kProgrammed(kBlock, '\0');

class SimPowerCutTest : public SimFaultsTest, public ::testing::WithParamInterface<CutCase> {};

// Given a cut at the third flash operation, it is left half done and logged,
// the handler learns its number, and nothing works after it.
TEST_P(SimPowerCutTest, TheCutOperationIsHalfDone) {
  const CutCase& c = GetParam();
  // The device starts all zeros, unlike the fixture's erased one, so an erase shows as 0xFF.
  root_.write("dev/mtd4", std::string(kNandSize, '\0'));
  // A rule may carry a trailing comment.
  SimPlatform& sim = with_faults("powercut 3  # the third operation\n");
  FileHandle nand(sim, sim.open("/dev/mtd4", O_RDWR));
  const std::string page(kPage, '\0');
  // Operation 1 erases block 3 (offset 0xC000).
  ASSERT_EQ(sim.mtd_erase(nand.get(), {3 * kBlock, kBlock}), 0);
  // Operation 2 programs the first page of block 3, leaving the rest of the block at 0xFF.
  ASSERT_EQ(sim.pwrite(nand.get(), page.data(), page.size(), 3 * kBlock), kPage);
  uint64_t cut_at = 0;
  // The handler is installed only now. It receives the number of the cut operation instead of an
  // exception being thrown.
  sim.set_power_cut_handler([&](uint64_t operation) { cut_at = operation; });
  EXPECT_EQ(c.cut(sim, nand.get()), -1);
  EXPECT_EQ(errno, EIO);
  EXPECT_EQ(cut_at, 3u);
  EXPECT_TRUE(sim.powered_off());
  EXPECT_EQ(flash(c.start, static_cast<uint32_t>(c.expected.size())), c.expected);
  // The cut operation still counts: the erase, the write and the cut one make 3.
  EXPECT_EQ(sim.flash_operations(), 3u);
  char byte;
  // After the cut, reads on an open descriptor and new opens both fail.
  EXPECT_EQ(sim.pread(nand.get(), &byte, 1, 0), -1);
  EXPECT_EQ(sim.open("/dev/mtd5", O_RDONLY), -1);
}

// Worked cases: a two-block erase at 0 leaves block 0 erased and block 1 zeros. A one-block erase
// at 0x4000 erases that whole block. A write to the second page of block 3, erased by operation 1,
// keeps 1024 bytes of 0x5A and leaves the other 1024 at 0xFF.
INSTANTIATE_TEST_SUITE_P(
    Sim, SimPowerCutTest,
    ::testing::Values(CutCase{"EraseOfTwoBlocksErasesOne",
                              [](SimPlatform& s, int fd) {
                                return s.mtd_erase(fd, {0, 2 * kBlock});
                              },
                              0, kErased + kProgrammed},
                      CutCase{"EraseOfThreeBlocksErasesOne",
                              [](SimPlatform& s, int fd) {
                                return s.mtd_erase(fd, {0, 3 * kBlock});
                              },
                              0, kErased + kProgrammed + kProgrammed},
                      CutCase{"EraseOfOneBlockErasesIt",
                              [](SimPlatform& s, int fd) {
                                return s.mtd_erase(fd, {kBlock, kBlock});
                              },
                              0, kProgrammed + kErased + kProgrammed},
                      CutCase{"WriteProgramsItsFirstHalf",
                              [](SimPlatform& s, int fd) {
                                const std::string page(kPage, '\x5A');
                                return static_cast<int>(
                                    s.pwrite(fd, page.data(), page.size(), 3 * kBlock + kPage));
                              },
                              3 * kBlock + kPage,
                              std::string(kPage / 2, '\x5A') + std::string(kPage / 2, '\xFF')}),
    [](const auto& info) { return std::string(info.param.name); });

// Without a handler the cut throws, so a test running the tool in-process
// sees it stop where the process would.
TEST_F(SimFaultsTest, WithoutAHandlerTheCutThrows) {
  // The first flash operation is cut, so the very first pwrite throws.
  SimPlatform& sim = with_faults("powercut 1\n");
  FileHandle nand(sim, sim.open("/dev/mtd4", O_RDWR));
  const std::string page(kPage, '\x5A');
  try {
    sim.pwrite(nand.get(), page.data(), page.size(), kPage);
    ADD_FAILURE() << "no cut";
  } catch (const PowerCut& cut) {
    EXPECT_EQ(cut.operation, 1u);
  }
  // The cut write is logged at offset 0x800 with length 0x800 even though it was only half done.
  EXPECT_EQ(root_.read("flash.log"), "write /dev/mtd4 0x00000800 0x00000800\n");
}

// A cut inside the emulated flash_erase unwinds the same way and leaves no
// host descriptor open.
TEST_F(SimFaultsTest, ACutInsideFlashEraseLeavesNoDescriptor) {
  // Cutting at operation 2 places the cut inside the flash_erase command, after at least one flash
  // operation of its own.
  SimPlatform& sim = with_faults("powercut 2\n");
  // Counts this process's open descriptors through /proc/self/fd. The iterator opens one of its
  // own each time, so the two counts still compare.
  const auto held = [] {
    return std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                         std::filesystem::directory_iterator());
  };
  const auto before = held();
  EXPECT_THROW(sim.run_shell("/usr/sbin/flash_erase /dev/mtd4 0 0"), PowerCut);
  EXPECT_EQ(held(), before);
}

// ---- rules that cannot be parsed ----

struct ParseCase {
  const char* name;
  const char* text;
  const char* error;  // after "NAME:"
};

// No fixture is used: parse_faults works on the text alone and writes the error through its last
// argument.
class SimFaultParseTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(SimFaultParseTest, NamesTheLine) {
  FaultRules rules;
  std::string error;
  EXPECT_FALSE(platform::sim::parse_faults(GetParam().text, "R/faults", &rules, &error));
  EXPECT_EQ(error, std::string("R/faults:") + GetParam().error);
}

// Ranges the messages state: counts and operation numbers of 1 or more, waits of 1–1000000
// microseconds, statuses 0–255. A second powercut names the line of the first.
INSTANTIATE_TEST_SUITE_P(
    Sim, SimFaultParseTest,
    ::testing::Values(
        ParseCase{"UnknownRule", "# faults\n\nexplode now\n",
                  "3: unknown rule \"explode\" (fail, slow, status or powercut)"},
        ParseCase{"FailWithoutPath", "fail read", "1: expected fail OP PATH [NTH [ERRNO]]"},
        ParseCase{"FailWithTooMuch", "fail read /dev/mtd4 1 EIO now",
                  "1: expected fail OP PATH [NTH [ERRNO]]"},
        ParseCase{"UnknownOperation", "powercut 3\nfail wirte /dev/mtd4",
                  "2: unknown operation \"wirte\" (open, read, write, erase, badblock or info)"},
        ParseCase{"ZerothOperation", "fail read /dev/mtd4 0", "1: bad count \"0\" (1 or more)"},
        ParseCase{"CountNotANumber", "fail read /dev/mtd4 2nd", "1: bad count \"2nd\" (1 or more)"},
        ParseCase{"UnknownError", "fail read /dev/mtd4 1 EOOPS", "1: unknown error \"EOOPS\""},
        ParseCase{"SlowWithoutWait", "slow read /dev/mtd4",
                  "1: expected slow OP PATH MICROSECONDS"},
        ParseCase{"SlowUnknownOperation", "slow program /dev/mtd4 10",
                  "1: unknown operation \"program\" (open, read, write, erase, badblock or info)"},
        ParseCase{"SlowNoWait", "slow read /dev/mtd4 0",
                  "1: bad wait \"0\" (1-1000000 microseconds)"},
        ParseCase{"SlowOverASecond", "slow erase /dev/mtd4 1000001",
                  "1: bad wait \"1000001\" (1-1000000 microseconds)"},
        ParseCase{"StatusWithoutCode", "status reboot", "1: expected status WORD CODE"},
        ParseCase{"StatusOutOfRange", "status reboot 256", "1: bad status \"256\" (0-255)"},
        ParseCase{"PowerCutAtZero", "powercut 0", "1: bad operation number \"0\" (1 or more)"},
        ParseCase{"PowerCutNegative", "powercut -1", "1: bad operation number \"-1\" (1 or more)"},
        ParseCase{"PowerCutWithoutNumber", "powercut", "1: expected powercut N"},
        ParseCase{"TwoPowerCuts", "powercut 7\n# and\npowercut 3",
                  "3: second powercut (line 1 has one; the power goes only once)"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SimFaultRulesTest, ReadsEveryRuleWithDefaults) {
  FaultRules rules;
  std::string error;
  // Covers leading spaces and tabs, a trailing comment, and a last line with no newline.
  ASSERT_TRUE(platform::sim::parse_faults(
      "fail read /dev/shm/updateFM.bin   # the first one, EIO\n"
      "  fail write ./fw.bin 12 ENOTSUPP\n\tstatus /usr/sbin/flash_erase 1\npowercut 40\n"
      "slow read /dev/mtd6 50",
      "R/faults", &rules, &error))
      << error;
  ASSERT_EQ(rules.fails.size(), 2u);
  EXPECT_EQ(rules.fails[0].op, OpKind::kRead);
  EXPECT_EQ(rules.fails[0].path, "/dev/shm/updateFM.bin");
  EXPECT_EQ(rules.fails[0].nth, 1u);
  // Without NTH or ERRNO, the rule fails the first operation with EIO.
  EXPECT_EQ(rules.fails[0].error, EIO);
  EXPECT_EQ(rules.fails[1].op, OpKind::kWrite);
  EXPECT_EQ(rules.fails[1].path, "./fw.bin");
  EXPECT_EQ(rules.fails[1].nth, 12u);
  // ENOTSUPP is a Linux kernel-internal code absent from userspace errno.h, so it is compared as
  // the number 524.
  EXPECT_EQ(rules.fails[1].error, 524);
  // A status rule is keyed by the whole first word of the command, path included.
  EXPECT_EQ(rules.statuses.at("/usr/sbin/flash_erase"), 1);
  EXPECT_EQ(rules.powercut, 40u);
  ASSERT_EQ(rules.slows.size(), 1u);
  EXPECT_EQ(rules.slows[0].op, OpKind::kRead);
  EXPECT_EQ(rules.slows[0].path, "/dev/mtd6");
  EXPECT_EQ(rules.slows[0].microseconds, 50u);
}

// ---- update-sim ----

class UpdateSimFaultsTest : public ::testing::Test {
 protected:
  // Each test gets a freshly built camera root.
  void SetUp() override { testing_support::make_camera(root_); }
  TempDir root_;
};

// A rule that cannot be parsed stops update-sim before it does anything.
TEST_F(UpdateSimFaultsTest, BadRuleEndsWithStatus2BeforeAnything) {
  // Saved so that a changed environment copy would show that something ran.
  const std::string env1 = root_.read("dev/mtd1");
  root_.write("faults", "powercut 1\nstatus reboot one\n");
  auto result = testing_support::run_update_sim(root_, {"-D", "3"});
  EXPECT_EQ(result.status, 2);
  // The error names the faults file by its full host path and the line of the bad rule.
  EXPECT_EQ(result.err, root_.file("faults") + ":2: bad status \"one\" (0-255)\n");
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(root_.read("dev/mtd1"), env1);
  EXPECT_FALSE(root_.exists("flash.log"));
  EXPECT_FALSE(root_.exists("shell.log"));
}

// A cut ends update-sim at once with status 99: the cut operation is the
// last thing it does.
TEST_F(UpdateSimFaultsTest, PowerCutEndsTheRunWithStatus99) {
  root_.write("faults", "powercut 2\n");
  auto result = testing_support::run_update_sim(root_, {"-D", "3", "-D", "4"});
  EXPECT_EQ(result.status, 99) << result.err;
  // Both operations are logged: the erase of the first 0x80000 bytes and the write that the cut
  // stopped.
  EXPECT_EQ(root_.read("flash.log"),
            "erase /dev/mtd2 0x00000000 0x00080000\nwrite /dev/mtd2 0x00000000 0x00080000\n");
  EXPECT_EQ(result.err, "");
}

}  // namespace
