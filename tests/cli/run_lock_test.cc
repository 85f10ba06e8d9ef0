// One run at a time: runs that may change the camera hold /tmp/upfw/lock,
// in the tool's own directory, from before they read the environment; a
// second one refuses at once.
#include "cli/run_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ostream>
#include <string>
#include <vector>

#include "cli/run.h"
#include "platform/sim/sim_platform.h"
#include "tests/support/sim_camera.h"

namespace {

using platform::sim::OpKind;
using testing_support::run_update_sim;
using testing_support::TempDir;

const char kLocked[] =
    "Error: another update is running (/tmp/upfw/lock is locked), try again later\n";

// The lock as another run holds it: its own open of the file, locked.
class HeldLock {
 public:
  explicit HeldLock(const std::string& path)
      : fd_(::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600)) {
    if (fd_ < 0 || ::flock(fd_, LOCK_EX | LOCK_NB) != 0) ADD_FAILURE() << "cannot lock " << path;
  }
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;
  ~HeldLock() { release(); }
  void release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

class RunLockTest : public ::testing::Test {
 protected:
  void SetUp() override { testing_support::make_camera(root_); }

  // The lock file in the tool's directory, as an earlier run left it.
  std::string lock_path() const {
    ::mkdir(root_.file("tmp/upfw").c_str(), 0755);
    return root_.file("tmp/upfw/lock");
  }

  // Runs the tool in this process and notes every operation it makes, as
  // "op path".
  int run_here(std::vector<std::string> args, std::vector<std::string>* operations) {
    platform::sim::SimPlatform sim(root_.path(), out_, err_);
    sim.set_operation_observer([&](OpKind op, const std::string& path) {
      operations->push_back(std::string(platform::sim::op_kind_name(op)) + " " + path);
    });
    args.insert(args.begin(), "update");
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    return cli::run_update(static_cast<int>(args.size()), argv.data(), sim);
  }

  TempDir root_;
  platform::StringStream out_;
  platform::StringStream err_;
};

struct LockCase {
  const char* case_name;
  std::vector<std::string> args;
  bool locks;  // the run may change the camera
};

void PrintTo(const LockCase& c, std::ostream* os) { *os << c.case_name; }

class RunLockOptionsTest : public RunLockTest, public ::testing::WithParamInterface<LockCase> {};

// Given the lock held elsewhere, a run that names a changing option anywhere
// refuses before its first read; a report-only run goes on untouched by it.
TEST_P(RunLockOptionsTest, OnlyRunsThatMayChangeTheCameraWaitTheirTurn) {
  const LockCase& c = GetParam();
  HeldLock held(lock_path());
  std::vector<std::string> operations;
  const int status = run_here(c.args, &operations);
  if (c.locks) {
    EXPECT_EQ(status, 75);
    EXPECT_EQ(err_.text(), kLocked);
    EXPECT_EQ(out_.text(), "");
    // The gate's files are read before anything is written under /tmp.
    EXPECT_EQ(operations, (std::vector<std::string>{"open /tmp/sensor_type", "open /tmp/codec_type",
                                                    "open /tmp/upfw/lock"}));
  } else {
    EXPECT_NE(status, 75);
    EXPECT_EQ(err_.text().find("/tmp/upfw"), std::string::npos) << err_.text();
    for (const std::string& operation : operations)
      EXPECT_EQ(operation.find("/tmp/"), std::string::npos);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Options, RunLockOptionsTest,
    ::testing::Values(
        LockCase{.case_name = "Install", .args = {"-u"}, .locks = true},
        LockCase{.case_name = "Unpack", .args = {"--analysis"}, .locks = true},
        LockCase{.case_name = "Switch", .args = {"-S", "2"}, .locks = true},
        LockCase{.case_name = "Serial", .args = {"-N", "A1"}, .locks = true},
        LockCase{.case_name = "Cmdline", .args = {"-C", "console=ttyS0"}, .locks = true},
        LockCase{.case_name = "Delay", .args = {"-D", "3"}, .locks = true},
        LockCase{.case_name = "EthMac", .args = {"-E", "00:11:22:33:44:66"}, .locks = true},
        LockCase{.case_name = "WifiMac", .args = {"-W", "00:11:22:33:44:77"}, .locks = true},
        LockCase{.case_name = "Bootcmd", .args = {"--bootcmd", "boot"}, .locks = true},
        LockCase{.case_name = "WifiGateway", .args = {"--wifi0_gw=10.0.0.1"}, .locks = true},
        // Takes an argument, though it changes nothing today.
        LockCase{.case_name = "PriAddr", .args = {"--pri_addr", "0x8000"}, .locks = true},
        LockCase{.case_name = "Abbreviated", .args = {"--del", "3"}, .locks = true},
        LockCase{.case_name = "AfterAReport", .args = {"-v", "-D", "3"}, .locks = true},
        LockCase{.case_name = "AfterTheImagePath", .args = {"-l", "a.bin", "-u"}, .locks = true},
        // The options before a bad one still act.
        LockCase{.case_name = "BeforeABadOption", .args = {"-D", "3", "--bogus"}, .locks = true},
        LockCase{.case_name = "AfterABadOption", .args = {"-x", "-N", "A1"}, .locks = true},
        LockCase{.case_name = "NoOptions", .args = {}, .locks = false},
        LockCase{.case_name = "Version", .args = {"-v"}, .locks = false},
        LockCase{.case_name = "Show", .args = {"--show"}, .locks = false},
        LockCase{.case_name = "Help", .args = {"--help"}, .locks = false},
        LockCase{.case_name = "List", .args = {"-l", "/missing.bin"}, .locks = false},
        LockCase{.case_name = "OptionLikeImagePath", .args = {"-v", "--", "-u"}, .locks = false},
        LockCase{.case_name = "MissingArgument", .args = {"-v", "--delay"}, .locks = false}),
    [](const auto& info) { return std::string(info.param.case_name); });

// Given the lock held by another process, update-sim refuses with 75 and
// leaves no trace; once the lock is free the same run works.
TEST_F(RunLockTest, SecondRunRefusesUntilTheFirstEnds) {
  const std::string env1 = root_.read("dev/mtd1");
  const std::string env2 = root_.read("dev/mtd2");
  HeldLock held(lock_path());

  auto refused = run_update_sim(root_, {"-D", "3", "-u"});
  EXPECT_EQ(refused.status, 75);
  EXPECT_EQ(refused.err, kLocked);
  EXPECT_EQ(refused.out, "");
  EXPECT_TRUE(root_.read("dev/mtd1") == env1);
  EXPECT_TRUE(root_.read("dev/mtd2") == env2);
  EXPECT_FALSE(root_.exists("mnt/nand/upfw.log"));
  EXPECT_FALSE(root_.exists("flash.log"));
  EXPECT_FALSE(root_.exists("shell.log"));

  held.release();
  auto done = run_update_sim(root_, {"-D", "3"});
  EXPECT_EQ(done.status, 0) << done.err;
  EXPECT_EQ(done.err, "");
  EXPECT_NE(testing_support::printed_environment(root_).find("\nbootdelay=3\n"), std::string::npos);
}

// The names the lock and the progress file had before are nobody's now: a
// lock held there, or links planted there, neither block nor redirect a run.
TEST_F(RunLockTest, OldNamesInTmpAreNotTouched) {
  root_.write("victim", "keep");
  HeldLock held(root_.file("tmp/update.lock"));
  for (const char* name : {"tmp/upfw_progress", "tmp/upfw_progress.new"})
    ASSERT_EQ(::symlink(root_.file("victim").c_str(), root_.file(name).c_str()), 0);

  auto result = run_update_sim(root_, {"-D", "3"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(root_.read("victim"), "keep");
}

// A camera without /tmp has nowhere to keep the lock: the run goes on.
TEST_F(RunLockTest, WithoutTmpTheRunGoesOnSilently) {
  ASSERT_EQ(::rmdir(root_.file("tmp").c_str()), 0);
  auto result = run_update_sim(root_, {"-D", "3"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "");
  EXPECT_FALSE(root_.exists("tmp"));
}

// A simulated camera whose /tmp takes no new directory (read-only or full).
class UnwritableTmp : public platform::sim::SimPlatform {
 public:
  UnwritableTmp(std::string root, platform::Stream& out, platform::Stream& err, int error)
      : SimPlatform(std::move(root), out, err), error_(error) {}
  int make_directory(const char*, unsigned) override {
    errno = error_;
    return -1;
  }

 private:
  int error_;
};

// Given a /tmp the tool cannot write, a run that would change the camera is
// refused with the cause, and not with 75: trying again will not help.
TEST_F(RunLockTest, UnwritableTmpRefusesWithTheCause) {
  const struct {
    int error;
    const char* err;
  } cases[] = {
      {EROFS, "Error: cannot make /tmp/upfw: Read-only file system\n"},
      {ENOSPC, "Error: cannot make /tmp/upfw: No space left on device\n"},
  };
  const std::string env1 = root_.read("dev/mtd1");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    err_.clear();
    UnwritableTmp sim(root_.path(), out_, err_, c.error);
    std::string args[] = {"update", "-D", "3"};
    char* argv[] = {args[0].data(), args[1].data(), args[2].data(), nullptr};
    EXPECT_EQ(cli::run_update(3, argv, sim), cli::kRunLockUnusableStatus);
    EXPECT_EQ(err_.text(), c.err);
    EXPECT_TRUE(root_.read("dev/mtd1") == env1);
  }
  EXPECT_NE(cli::kRunLockUnusableStatus, cli::kRunLockedStatus);
}

// A FIFO in the lock's place has no writer: opening it must not wait for
// one (only the tool's own user could have put it there).
TEST_F(RunLockTest, FifoAtTheLockPathDoesNotHang) {
  ASSERT_EQ(::mkfifo(lock_path().c_str(), 0600), 0);
  auto running = testing_support::start_program(UPDATE_SIM_BINARY, {"-D", "3"}, root_.path());
  auto result = testing_support::wait_program(running, 10000);
  EXPECT_FALSE(result.hung);
  EXPECT_EQ(result.status, 0) << result.err;
}

}  // namespace
