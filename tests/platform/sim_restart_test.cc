// The simulated camera restarts after the tool's reboot, once the run has
// ended: the next run finds the slot its boot loader started, as on the
// camera. Runs of the built update-sim.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/sim_camera.h"
#include "tests/update/update_test_support.h"

namespace {

using testing_support::make_camera;
using testing_support::ProgramResult;
using testing_support::run_update_sim;
using testing_support::TempDir;
using update_testing::Component;
using update_testing::make_image;
using update_testing::payload_bytes;

// The command line of a camera booted from `slot`, as mkcamera writes it.
std::string cmdline_of_slot(int slot) {
  TempDir camera;
  make_camera(camera, {"--slot", std::to_string(slot)});
  return camera.read("proc/cmdline");
}

struct RestartCase {
  const char* name;
  const char* faults;  // R/faults, "" for none
  int status;          // of the run
  int booted;          // the slot R/proc/cmdline names afterwards
};

class SimRestartTest : public ::testing::TestWithParam<RestartCase> {};

// Given a camera running slot 1, -S 2 switches and reboots: a reboot that
// happened brings slot 2 up, one that failed or a power cut brings nothing up.
TEST_P(SimRestartTest, SwitchBootsTheSlotWhenTheRebootHappens) {
  const RestartCase& c = GetParam();
  TempDir root;
  make_camera(root);
  if (*c.faults != '\0') root.write("faults", c.faults);
  const ProgramResult run = run_update_sim(root, {"-S", "2"});
  EXPECT_EQ(run.status, c.status) << run.err;
  EXPECT_EQ(root.read("proc/cmdline"), cmdline_of_slot(c.booted));
}

INSTANTIATE_TEST_SUITE_P(Sim, SimRestartTest,
                         ::testing::Values(RestartCase{"RebootDone", "", 0, 2},
                                           RestartCase{"RebootFails", "status reboot 1\n", 255, 1},
                                           RestartCase{"PowerCut", "powercut 1\n", 99, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

// An image of the given file-system version: boot loader equal to the
// installed one (not written), kernel and file system.
std::vector<Component> image(const char* fs_version, uint32_t seed) {
  return {{0, "bld", "4.2.2.36", payload_bytes(5000, seed)},
          {1, "ker", "4.2.2.11", payload_bytes(140000, seed + 1)},
          {2, "fs", fs_version, payload_bytes(300000, seed + 2)}};
}

// The slot partitions (ker1 /dev/mtd3 to fs2 /dev/mtd6) a run erased, in
// the order of R/flash.log, which is then removed for the next run.
std::vector<std::string> erased_slot_devices(const TempDir& root) {
  std::vector<std::string> devices;
  for (const std::string& line : update_testing::lines_of(root.read("flash.log"))) {
    char device[64];
    if (std::sscanf(line.c_str(), "erase %63s", device) != 1) continue;
    const std::string name = device;
    if (name >= "/dev/mtd3" && name <= "/dev/mtd6" && name.size() == 9 &&
        (devices.empty() || devices.back() != name))
      devices.push_back(name);
  }
  std::remove(root.file("flash.log").c_str());
  return devices;
}

// Given an upgrade installed into slot 2 and a switch that reboots into it,
// the second upgrade goes into slot 1, as on the camera.
TEST(SimRestartUpgradeTest, SecondUpgradeGoesIntoTheOtherSlot) {
  TempDir root, work;
  make_camera(root);
  ASSERT_EQ(make_image(work, root.file("dev/shm/first.bin"), image("40.7.0.81", 10)), "");
  ASSERT_EQ(make_image(work, root.file("dev/shm/second.bin"), image("40.7.0.82", 20)), "");

  ProgramResult run = run_update_sim(root, {"-u", "/dev/shm/first.bin"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(erased_slot_devices(root), (std::vector<std::string>{"/dev/mtd4", "/dev/mtd6"}));
  EXPECT_EQ(root.read("proc/cmdline"), cmdline_of_slot(1));  // -u does not reboot

  run = run_update_sim(root, {"-S", "2"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(erased_slot_devices(root), std::vector<std::string>{});
  // The installation wrote its own boot arguments; the kernel shows them.
  EXPECT_NE(root.read("proc/cmdline").find(" ubi.mtd=fs2 "), std::string::npos)
      << root.read("proc/cmdline");

  run = run_update_sim(root, {"-u", "/dev/shm/second.bin"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(erased_slot_devices(root), (std::vector<std::string>{"/dev/mtd3", "/dev/mtd5"}));
}

}  // namespace
