// Trial boots on a camera whose boot loader counts boots (bootlimit=3): the
// switch arms the trial, the simulated boot loader counts and falls back, and
// --mark-good, --mark-bad and -S end it. Runs of the built update-sim and
// mkcamera --boot.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/sim/boot_loader.h"
#include "tests/support/sim_camera.h"
#include "tests/update/update_test_support.h"

namespace {

using testing_support::make_camera;
using testing_support::printed_environment;
using testing_support::ProgramResult;
using testing_support::run_program;
using testing_support::run_update_sim;
using testing_support::TempDir;
using update_testing::Component;
using update_testing::make_image;
using update_testing::payload_bytes;

const std::string kOldArgs =
    "mem=148M console=ttyAMA0,115200 ubi.mtd=fs1 root=ubi0:rootfs rw rootfstype=ubifs "
    "init=/linuxrc";
const std::string kOldCmd = "nand read 0x82000000 ker1 0x400000; bootm 0x82000000";
const std::string kAltbootcmd = "setenv bootargs '" + kOldArgs + "'; setenv bootcmd '" + kOldCmd +
                                "'; setenv upgrade_available; setenv bootcount; saveenv; "
                                "run bootcmd";

ProgramResult boot(const TempDir& root) {
  return run_program(MKCAMERA_BINARY, {"--boot", root.path()}, "");
}

// The value of `name` in the environment as the tool loads it, or "(unset)".
std::string variable(const TempDir& root, const std::string& name) {
  for (const std::string& line : update_testing::lines_of(printed_environment(root)))
    if (line.rfind(name + "=", 0) == 0) return line.substr(name.size() + 1);
  return "(unset)";
}

std::string trial_variables(const TempDir& root) {
  return variable(root, "upgrade_available") + " " + variable(root, "bootcount");
}

// The version report's lines from the first record on.
std::string version_report(const TempDir& root) {
  const ProgramResult run = run_update_sim(root, {"-v"});
  EXPECT_EQ(run.status, 0) << run.err;
  return run.out.substr(run.out.find('\n') + 1);
}

class TrialTest : public ::testing::Test {
 protected:
  // A camera running slot 1 whose boot loader falls back after 3 boots,
  // with an image of the given kernel and file system ready to install.
  void install(const std::string& kernel, const std::string& fs,
               const std::vector<std::string>& camera = {}) {
    std::vector<std::string> args = {"--set", "bootlimit=3"};
    args.insert(args.end(), camera.begin(), camera.end());
    make_camera(root_, args);
    records_before_ = version_report(root_);
    ASSERT_EQ(make_image(work_, root_.file("dev/shm/updateFM.bin"),
                         {{1, "ker", "4.2.2.11", kernel}, {2, "fs", "40.7.0.81", fs}}),
              "");
    const ProgramResult run = run_update_sim(root_, {"-u"});
    ASSERT_EQ(run.status, 0) << run.err;
  }
  void install_good() { install(payload_bytes(140000, 1), payload_bytes(300000, 2)); }

  TempDir root_, work_;
  std::string records_before_;
};

// Given a good image, the switch arms the trial in its one save, the new
// slot boots and counts, --mark-good ends the trial and later boots stay.
TEST_F(TrialTest, GoodImageBootsOnTrialAndMarkGoodKeepsIt) {
  install_good();
  EXPECT_EQ(trial_variables(root_), "1 0");
  EXPECT_EQ(variable(root_, "altbootcmd"), kAltbootcmd);
  EXPECT_EQ(variable(root_, "bootcmd"), "nand read 0x82000000 ker2 0x400000; bootm 0x82000000");

  ProgramResult booted = boot(root_);
  EXPECT_EQ(booted.out, "boots slot 2\n") << booted.err;
  EXPECT_EQ(trial_variables(root_), "1 1");
  const std::string report = version_report(root_);
  EXPECT_NE(report.find("fs2:(current)\n\tversion = 40.7.0.81\n"), std::string::npos) << report;
  EXPECT_NE(report.find("\nTrial boot of slot 2: 1 boots so far, limit 3, falls back to slot 1\n"),
            std::string::npos)
      << report;

  ProgramResult marked = run_update_sim(root_, {"--mark-good"});
  EXPECT_EQ(marked.status, 0) << marked.err;
  EXPECT_EQ(marked.out, "Trial boot of slot 2 ended: it stays.\n");
  EXPECT_EQ(trial_variables(root_), "(unset) (unset)");
  EXPECT_EQ(variable(root_, "altbootcmd"), "(unset)");
  EXPECT_EQ(version_report(root_).find("Trial"), std::string::npos);

  // Without a trial the boot loader neither counts nor writes.
  const std::string env1 = root_.read("dev/mtd1"), env2 = root_.read("dev/mtd2");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(boot(root_).out, "boots slot 2\n");
  EXPECT_TRUE(root_.read("dev/mtd1") == env1 && root_.read("dev/mtd2") == env2);

  std::remove(root_.file("flash.log").c_str());
  marked = run_update_sim(root_, {"--mark-good"});
  EXPECT_EQ(marked.status, 0) << marked.err;
  EXPECT_EQ(marked.out, "No trial boot under way: nothing to mark.\n");
  EXPECT_FALSE(root_.exists("flash.log"));
}

// mkcamera --boot's line is the same for the loader's own images, whose
// generation it knows: "boots slot N", nothing more.
TEST_F(TrialTest, TheBootLineLeavesTheGenerationOut) {
  install(platform::sim::make_component("ker", 2, 140000),
          platform::sim::make_component("fs", 2, 300000));
  EXPECT_EQ(boot(root_).out, "boots slot 2\n");
}

// Given a kernel that starts with the loader's image header but is
// incomplete, the new slot does not come up: bootlimit + 1 tries end in the
// old slot, with the trial cleared and the old slot's records intact; the
// same on NOR, where the counting saves follow the other flag scheme.
class TrialFallBackTest : public TrialTest,
                          public ::testing::WithParamInterface<std::vector<std::string>> {};

TEST_P(TrialFallBackTest, SlotThatDoesNotComeUpFallsBack) {
  std::string kernel = platform::sim::make_component("ker", 2, 140000);
  kernel.back() = static_cast<char>(kernel.back() ^ 1);
  install(kernel, platform::sim::make_component("fs", 2, 300000), GetParam());

  const ProgramResult booted = boot(root_);
  EXPECT_EQ(booted.status, 0) << booted.err;
  EXPECT_EQ(booted.out, "boots slot 1 (slot 2 did not boot 3 times)\n");
  EXPECT_EQ(root_.read("proc/cmdline"), kOldArgs + "\n");
  EXPECT_EQ(trial_variables(root_), "(unset) (unset)");
  EXPECT_EQ(variable(root_, "bootcmd"), kOldCmd);
  const std::string report = version_report(root_);
  EXPECT_EQ(report.substr(0, report.find("ker2")),
            records_before_.substr(0, records_before_.find("ker2")));
  EXPECT_EQ(report.find("Trial"), std::string::npos);

  EXPECT_EQ(boot(root_).out, "boots slot 1\n");
}

INSTANTIATE_TEST_SUITE_P(Flash, TrialFallBackTest,
                         ::testing::Values(std::vector<std::string>{},
                                           std::vector<std::string>{"--nor-env"}),
                         [](const auto& info) { return info.param.empty() ? "Nand" : "Nor"; });

// Given power lost at each flash operation of the switch's one save, the
// camera holds either the old environment or the whole new one: with a new
// slot that does not come up it ends in the old slot, its trial cleared,
// within bootlimit + 1 boots.
TEST_F(TrialTest, PowerCutDuringTheSwitchEndsInTheOldSlot) {
  std::string kernel = platform::sim::make_component("ker", 2, 140000);
  kernel.back() = static_cast<char>(kernel.back() ^ 1);
  install(kernel, platform::sim::make_component("fs", 2, 300000));
  const std::vector<std::string> trace = update_testing::lines_of(root_.read("flash.log"));
  ASSERT_GE(trace.size(), 4u);
  // The save ends the trace: the second copy's erase and write, then the first's.
  int fell_back = 0;
  for (size_t cut = trace.size() - 3; cut <= trace.size(); ++cut) {
    SCOPED_TRACE("power cut at operation " + std::to_string(cut) + ": " + trace[cut - 1]);
    TempDir root;
    make_camera(root, {"--set", "bootlimit=3"});
    root.write("dev/shm/updateFM.bin", root_.read("dev/shm/updateFM.bin"));
    root.write("faults", "powercut " + std::to_string(cut) + "\n");
    EXPECT_EQ(run_update_sim(root, {"-u"}).status, 99);
    std::remove(root.file("faults").c_str());
    const std::string booted = boot(root).out;
    EXPECT_TRUE(booted == "boots slot 1\n" ||
                booted == "boots slot 1 (slot 2 did not boot 3 times)\n")
        << booted;
    fell_back += booted != "boots slot 1\n" ? 1 : 0;
    EXPECT_EQ(trial_variables(root), "(unset) (unset)");
    EXPECT_EQ(variable(root, "bootcmd"), kOldCmd);
  }
  // A cut at the first erase keeps the old environment; once a copy is whole
  // the new one holds (the first half of the copy's block is the copy).
  EXPECT_EQ(fell_back, 3);
}

// Given power lost at each flash operation of the boot loader's counting
// save (the copy not loaded, then the loaded one, each erased and written),
// the boot stops there and the next one counts on from the count before the
// save or the one after it: one copy is left whole, the other torn.
TEST_F(TrialTest, PowerCutDuringTheCountingSaveKeepsOneCount) {
  install_good();
  const std::string trace = root_.read("flash.log");
  const std::string cmdline = root_.read("proc/cmdline");
  const std::vector<std::string> operations = {
      "erase /dev/mtd2 0x00000000 0x00080000", "write /dev/mtd2 0x00000000 0x00040000",
      "erase /dev/mtd1 0x00000000 0x00080000", "write /dev/mtd1 0x00000000 0x00040000"};
  for (uint64_t cut = 1; cut <= operations.size() + 1; ++cut) {
    SCOPED_TRACE("power cut at the boot loader's operation " + std::to_string(cut));
    TempDir root;
    std::filesystem::copy(root_.path(), root.path(), std::filesystem::copy_options::recursive);
    const platform::sim::BootOutcome outcome = platform::sim::restart_camera(root.path(), cut);
    if (cut > operations.size()) {
      EXPECT_EQ(outcome.describe(), "boots slot 2");
      EXPECT_EQ(outcome.flash, operations);
      continue;
    }
    EXPECT_EQ(outcome.describe(),
              "does not boot: power: cut at the boot loader's flash operation " +
                  std::to_string(cut) + ": " + operations[cut - 1]);
    EXPECT_EQ(outcome.flash,
              std::vector<std::string>(operations.begin(),
                                       operations.begin() + static_cast<ptrdiff_t>(cut)));
    EXPECT_EQ(root.read("flash.log"), trace);
    EXPECT_EQ(root.read("proc/cmdline"), cmdline);
    EXPECT_EQ(boot(root).out, "boots slot 2\n");
    EXPECT_EQ(trial_variables(root), cut <= 2 ? "1 1" : "1 2");
  }
}

// Given a trial under way, --mark-bad brings the old slot back with the
// reboot it issues, without waiting for the count.
TEST_F(TrialTest, MarkBadGoesBackAtOnce) {
  install_good();
  ASSERT_EQ(boot(root_).out, "boots slot 2\n");
  const ProgramResult marked = run_update_sim(root_, {"--mark-bad"});
  EXPECT_EQ(marked.status, 0) << marked.err;
  EXPECT_EQ(marked.out, "\tFilesys will switch to fs1 after reboot!\n");
  EXPECT_NE(root_.read("shell.log").find("reboot\n"), std::string::npos);
  EXPECT_EQ(root_.read("proc/cmdline"), kOldArgs + "\n");
  EXPECT_EQ(trial_variables(root_), "(unset) (unset)");
  EXPECT_EQ(variable(root_, "altbootcmd"), "(unset)");
}

// Given a trial under way, the person's own switch ends it: the slot chosen
// stays whatever the count.
TEST_F(TrialTest, SwitchDuringATrialClearsIt) {
  install_good();
  ASSERT_EQ(boot(root_).out, "boots slot 2\n");
  const ProgramResult switched = run_update_sim(root_, {"-S", "1"});
  EXPECT_EQ(switched.status, 0) << switched.err;
  EXPECT_EQ(trial_variables(root_), "(unset) (unset)");
  EXPECT_EQ(variable(root_, "altbootcmd"), "(unset)");
  for (int i = 0; i < 5; ++i) EXPECT_EQ(boot(root_).out, "boots slot 1\n");
}

// Given a trial under way, a second installation would write the slot the
// trial falls back to: it is refused before anything is erased.
TEST_F(TrialTest, InstallationDuringATrialRefused) {
  install_good();
  ASSERT_EQ(boot(root_).out, "boots slot 2\n");
  std::remove(root_.file("flash.log").c_str());
  const ProgramResult run = run_update_sim(root_, {"-u"});
  EXPECT_EQ(run.status, 252);
  EXPECT_NE(run.err.find("Slot 2 is on trial: end its trial first (--mark-good keeps it, "
                         "--mark-bad goes back); an installation now would overwrite slot 1, "
                         "its way back\n"),
            std::string::npos)
      << run.err;
  const std::string trace = root_.exists("flash.log") ? root_.read("flash.log") : "";
  EXPECT_EQ(trace.find("erase /dev/mtd3"), std::string::npos) << trace;
  EXPECT_EQ(trace.find("erase /dev/mtd5"), std::string::npos) << trace;
  EXPECT_EQ(trial_variables(root_), "1 1");
}

// Given a camera without bootlimit, an installation arms nothing and the
// boot loader writes nothing.
TEST_F(TrialTest, CameraWithoutBootlimitArmsNothing) {
  make_camera(root_);
  ASSERT_EQ(make_image(work_, root_.file("dev/shm/updateFM.bin"),
                       {{1, "ker", "4.2.2.11", payload_bytes(140000, 1)},
                        {2, "fs", "40.7.0.81", payload_bytes(300000, 2)}}),
            "");
  ProgramResult run = run_update_sim(root_, {"-u"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "update success!\n");
  EXPECT_EQ(trial_variables(root_), "(unset) (unset)");
  EXPECT_EQ(variable(root_, "altbootcmd"), "(unset)");
  const std::string env1 = root_.read("dev/mtd1"), env2 = root_.read("dev/mtd2");
  EXPECT_EQ(boot(root_).out, "boots slot 2\n");
  EXPECT_TRUE(root_.read("dev/mtd1") == env1 && root_.read("dev/mtd2") == env2);
  EXPECT_EQ(version_report(root_).find("Trial"), std::string::npos);
  for (const char* option : {"--mark-good", "--mark-bad"}) {
    std::remove(root_.file("flash.log").c_str());
    run = run_update_sim(root_, {option});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "No trial boot under way: nothing to mark.\n");
    EXPECT_FALSE(root_.exists("flash.log"));
  }
}

// Given a trial under way but the old slot running (it was started by hand),
// --mark-good confirms nothing.
TEST_F(TrialTest, MarkGoodRefusedOffTheSlotOnTrial) {
  install_good();
  const ProgramResult marked = run_update_sim(root_, {"--mark-good"});
  EXPECT_EQ(marked.status, 255);
  EXPECT_EQ(marked.err.substr(0, marked.err.find("Usage")),
            "Slot 2 is on trial but slot 1 is running: not marked good.\nmark good failed.\n");
  EXPECT_EQ(trial_variables(root_), "1 0");
}

struct UnquotableCase {
  const char* name;
  const char* bootargs;  // as mkcamera --set takes it (escapes)
};

class TrialUnquotableTest : public TrialTest,
                            public ::testing::WithParamInterface<UnquotableCase> {};

// Given a running slot's bootargs that the boot loader's shell cannot keep
// in single quotes, no trial could bring it back: the installation is
// refused before the spare slot is erased.
TEST_P(TrialUnquotableTest, RefusedBeforeAnythingIsErased) {
  make_camera(root_,
              {"--set", "bootlimit=3", "--set", std::string("bootargs=") + GetParam().bootargs});
  ASSERT_EQ(make_image(work_, root_.file("dev/shm/updateFM.bin"),
                       {{1, "ker", "4.2.2.11", payload_bytes(140000, 1)},
                        {2, "fs", "40.7.0.81", payload_bytes(300000, 2)}}),
            "");
  const ProgramResult run = run_update_sim(root_, {"-u"});
  EXPECT_EQ(run.status, 252);
  EXPECT_NE(run.err.find("cannot be kept in the boot loader's altbootcmd"), std::string::npos)
      << run.err;
  const std::string trace = root_.exists("flash.log") ? root_.read("flash.log") : "";
  EXPECT_EQ(trace.find("erase /dev/mtd4"), std::string::npos) << trace;
  EXPECT_EQ(trace.find("erase /dev/mtd6"), std::string::npos) << trace;
  EXPECT_EQ(trial_variables(root_), "(unset) (unset)");
}

INSTANTIATE_TEST_SUITE_P(
    Values, TrialUnquotableTest,
    ::testing::Values(
        UnquotableCase{"SingleQuote",
                       "mem=148M console=ttyAMA0,115200 ubi.mtd=fs1 init='/linuxrc'"},
        UnquotableCase{"Backslash", "mem=148M console=ttyAMA0,115200 ubi.mtd=fs1 init=\\\\linuxrc"},
        UnquotableCase{"Newline", "mem=148M console=ttyAMA0,115200 ubi.mtd=fs1\\ninit=/linuxrc"}),
    [](const auto& info) { return std::string(info.param.name); });

// Given a bootlimit the boot counter does not take, nothing is armed and the
// installation goes on as on a camera without one.
TEST_F(TrialTest, BootlimitOfNoBootsArmsNothing) {
  make_camera(root_, {"--set", "bootlimit=0"});
  ASSERT_EQ(make_image(work_, root_.file("dev/shm/updateFM.bin"),
                       {{1, "ker", "4.2.2.11", payload_bytes(140000, 1)},
                        {2, "fs", "40.7.0.81", payload_bytes(300000, 2)}}),
            "");
  const ProgramResult run = run_update_sim(root_, {"-u"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err,
            "bootlimit \"0\" is not a number of boots of at least 1: no trial boot\n"
            "update success!\n");
  EXPECT_EQ(trial_variables(root_), "(unset) (unset)");
}

}  // namespace
