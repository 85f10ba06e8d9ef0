// The fixed order of a run, seen from the built update-sim.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/sim_camera.h"

namespace {

using testing_support::run_update_sim;
using testing_support::TempDir;

class RunTest : public ::testing::Test {
 protected:
  // Each test gets a fresh camera tree in its own temporary directory, so a log written by one
  // test never reaches another.
  void SetUp() override { testing_support::make_camera(root_); }
  TempDir root_;
};

TEST_F(RunTest, FailedListingExitsWithItsCodeAndLeavesTheLog) {
  root_.write("mnt/nand/upfw.log", "earlier outcome");
  // The listing fails on the missing file and the run exits 255, which is -1 taken modulo 256, the
  // same arithmetic that turns -15 into 241 and -4 into 252 below; the earlier log is left as it
  // was, so a failed listing writes no log.
  auto result = run_update_sim(root_, {"-l", "/missing.bin"});
  EXPECT_EQ(result.out, "List upfw /missing.bin infomation.\n");
  EXPECT_EQ(result.err,
            "open output imager: No such file or directory\n"
            "List upfw /missing.bin infomation failed!\n");
  EXPECT_EQ(result.status, 255);
  EXPECT_EQ(root_.read("mnt/nand/upfw.log"), "earlier outcome");
}

TEST_F(RunTest, ListingUsesTheDefaultImagePath) {
  // A header's worth of zero bytes: every entry is unnamed, so the listing prints only its
  // heading.
  root_.write("dev/shm/updateFM.bin", std::string(2048, '\0'));
  auto result = run_update_sim(root_, {"-l"});
  EXPECT_EQ(result.out, "List upfw /dev/shm/updateFM.bin infomation.\nImage info: \n");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 0);
}

TEST_F(RunTest, TwoImageArgumentsKeepTheDefaultPath) {
  root_.write("dev/shm/updateFM.bin", std::string(2048, '\0'));
  // Neither positional argument replaces the default image path, as the expected first line shows.
  auto result = run_update_sim(root_, {"-l", "a.bin", "b.bin"});
  EXPECT_EQ(result.out, "List upfw /dev/shm/updateFM.bin infomation.\nImage info: \n");
  EXPECT_EQ(result.status, 0);
}

}  // namespace

namespace {

// A small image for the camera's family (40) and version 7.0.81.
void write_image(const TempDir& root, const std::string& camera_path) {
  // Three inputs for the packer: a kernel, a root filesystem and the shell script that becomes the
  // unpacked tool.
  root.write("parts/uImage", std::string(5000, 'k'));
  root.write("parts/rootfs", std::string(9000, 'f'));
  root.write("parts/update", "#!/bin/sh\necho new tool\n");
  auto made = testing_support::run_program(
      MKUPFW_BINARY,
      {"-o", root.file(camera_path.substr(1)), "-e", "1:ker:4.2.2.11:" + root.file("parts/uImage"),
       "-e", "2:fs:40.7.0.81:" + root.file("parts/rootfs") + ":2022/5/6:0:1", "-e",
       "3:cmd:0.1.0.3:" + root.file("parts/update")},
      "");
  // A packer failure stops the helper and prints the packer's stderr.
  ASSERT_EQ(made.status, 0) << made.err;
}

class RunModesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing_support::make_camera(root_, {"--codec", "codec_internal"});
    write_image(root_, "/dev/shm/updateFM.bin");
  }
  // The log is two 256-byte fields, a code and then a message; c_str() cuts each at its first NUL,
  // so the padding after the text is dropped and a success reads "0\n".
  std::string log_code() const { return root_.read("mnt/nand/upfw.log").substr(0, 256).c_str(); }
  std::string log_message() const { return root_.read("mnt/nand/upfw.log").substr(256).c_str(); }
  TempDir root_;
};

TEST_F(RunModesTest, InstallAfterAnEarlierOneReplacesTheLog) {
  root_.write("mnt/nand/upfw.log", "old");
  auto result = run_update_sim(root_, {"-u"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "Has update, update again!update success!\n");
  // rfind(prefix, 0) == 0 is a prefix test: the output must open with the version line and the
  // install banner.
  EXPECT_EQ(result.out.rfind("version = 40.7.0.81\nBegin update /dev/shm/updateFM.bin \n", 0), 0u);
  // The previous log is removed through the shell before any other shell command.
  EXPECT_EQ(root_.read("shell.log").rfind("rm -f /mnt/nand/upfw.log\n", 0), 0u);
  // Exactly two 256-byte fields, 512 bytes.
  EXPECT_EQ(root_.read("mnt/nand/upfw.log").size(), 512u);
  EXPECT_EQ(log_code(), "0\n");
  EXPECT_EQ(log_message(), "update success!\n");
}

TEST_F(RunModesTest, GateRefusalIsLoggedAndNothingIsInstalled) {
  // The camera is rebuilt with both fs slots' variables overridden, and the gate then refuses the
  // image with -15; the image is written again into the rebuilt tree.
  testing_support::make_camera(
      root_, {"--set", "fs1=name:fs1\tver:0x29070050 ", "--set", "fs2=name:fs2\tver:0x29070050 "});
  write_image(root_, "/dev/shm/updateFM.bin");
  auto result = run_update_sim(root_, {"-u"});
  EXPECT_EQ(result.status, 241);  // -15
  EXPECT_EQ(result.out, "version = 40.7.0.81\n");
  EXPECT_EQ(result.err.rfind("CPU not match firmware, update exit.\n: ", 0), 0u) << result.err;
  EXPECT_EQ(log_code(), "-15\n");
  EXPECT_EQ(log_message(), "CPU not match firmware, update exit.\n");
  // No flash.log appears, in line with nothing being installed.
  EXPECT_FALSE(root_.exists("flash.log"));
}

TEST_F(RunModesTest, AnalysisUnpacksTheToolWithoutALog) {
  // Analysis alone unpacks the cmd payload to /dev/shm/update and makes it executable, but writes
  // no log.
  auto result = run_update_sim(root_, {"-a"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out,
            "version = 40.7.0.81\n"
            "Analysis image /dev/shm/updateFM.bin \n"
            "==============name /dev/shm/updateFM.bin=\n"
            "Create file: /dev/shm/update \n");
  EXPECT_EQ(result.err, "");
  // The payload as stored: padded with 0xFF to 2048 bytes.
  std::string tool = "#!/bin/sh\necho new tool\n";
  // The script is 24 bytes, so 2024 bytes of 0xFF follow it.
  EXPECT_EQ(root_.read("dev/shm/update"), tool + std::string(2048 - tool.size(), '\xff'));
  EXPECT_EQ(root_.read("shell.log"), "chmod 755 /dev/shm/update\n");
  EXPECT_FALSE(root_.exists("mnt/nand/upfw.log"));
}

TEST_F(RunModesTest, ModesRunInTheirFixedOrder) {
  // Flags given as -u -a -l still run as version gate, listing, unpacking, installation, as the
  // positions of their lines show.
  auto result = run_update_sim(root_, {"-u", "-a", "-l"});
  EXPECT_EQ(result.status, 0);
  size_t gate = result.out.find("version = 40.7.0.81\n");
  size_t list = result.out.find("List upfw /dev/shm/updateFM.bin infomation.\n");
  size_t unpack = result.out.find("Analysis image /dev/shm/updateFM.bin \n");
  size_t install = result.out.find("Begin update /dev/shm/updateFM.bin \n");
  EXPECT_EQ(gate, 0u);
  EXPECT_LT(gate, list);
  EXPECT_LT(list, unpack);
  EXPECT_LT(unpack, install);
  EXPECT_NE(install, std::string::npos);
}

TEST_F(RunModesTest, SwitchBeforeInstallLeavesBootArgumentsOnTheRunningSlot) {
  // -S acts while parsing: bootargs then name fs2 while fs1 still runs, so
  // the installation refuses before writing anything.
  auto result = run_update_sim(root_, {"-S", "2", "-u"});
  EXPECT_EQ(result.status, 252);  // -4
  EXPECT_NE(result.err.find("unknow fs partition or cur fs mismatch bootargs fs!\n"),
            std::string::npos);
  EXPECT_EQ(log_message(), "update ptb partition faild!\n");
  // Even the refused installation ends with a three-second sleep and a reboot through the shell.
  EXPECT_EQ(root_.read("shell.log").rfind("# sleep 3\nreboot\n", 0), 0u);
}

}  // namespace
