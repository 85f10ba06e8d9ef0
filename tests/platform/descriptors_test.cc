// No descriptor outlives the access that opened it: the environment save and
// the identity EEPROM's read close what they opened when a request fails and
// when the power goes in the middle of a save.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "bootenv/bootenv.h"
#include "eeprom/dm2016.h"
#include "platform/output.h"
#include "platform/sim/sim_platform.h"
#include "tests/support/sim_camera.h"

namespace {

using platform::sim::PowerCut;
using testing_support::TempDir;

// The simulated camera, keeping count of the descriptors the tool holds.
class CountingSim : public platform::sim::SimPlatform {
 public:
  using SimPlatform::SimPlatform;
  int open(const char* path, int flags, unsigned mode = 0) override {
    const int fd = SimPlatform::open(path, flags, mode);
    if (fd >= 0) open_.insert(fd);
    return fd;
  }
  int close(int fd) override {
    open_.erase(fd);
    return SimPlatform::close(fd);
  }
  size_t held() const { return open_.size(); }

 private:
  std::set<int> open_;
};

// What the tool does on the camera: a save of the environment, or reading
// the chip information (which stores it in the environment when it is new).
using Access = std::function<void(CountingSim&, bootenv::EnvStore&)>;

void save(CountingSim&, bootenv::EnvStore& env) { bootenv::bootenv_assign(env, "probe", "1"); }
void chip_info(CountingSim& sim, bootenv::EnvStore& env) {
  char buffer[eeprom::kChipInfoLength + 1] = {};
  eeprom::get_chipinfo(sim, env, buffer);
}
void probe(CountingSim& sim, bootenv::EnvStore&) { eeprom::dm2016_probe(sim); }

class DescriptorTest : public ::testing::Test {
 protected:
  void SetUp() override { testing_support::make_camera(root_); }

  // Runs `access` on a fresh run of the camera with `faults`: whether the
  // power was cut, with the descriptors still held checked at the end.
  bool run(const std::string& faults, const Access& access) {
    root_.write("faults", faults);
    CountingSim sim(root_.path(), console_, console_);
    EXPECT_TRUE(sim.faults_valid()) << faults;
    bootenv::EnvStore env(sim);
    EXPECT_EQ(bootenv::bootenv_load(env), 0);
    bool cut = false;
    try {
      access(sim, env);
    } catch (const PowerCut&) {
      cut = true;
    }
    EXPECT_EQ(sim.held(), 0u) << faults;
    return cut;
  }

  TempDir root_;
  platform::StringStream console_;
};

struct FailureCase {
  const char* case_name;
  const char* faults;
  Access access;
  const char* console;  // what shows the request failed
};

class DescriptorFailureTest : public DescriptorTest,
                              public ::testing::WithParamInterface<FailureCase> {};

TEST_P(DescriptorFailureTest, ClosedAfterAFailedRequest) {
  EXPECT_FALSE(run(GetParam().faults, GetParam().access));
  EXPECT_EQ(console_.text(), GetParam().console);
}

INSTANTIATE_TEST_SUITE_P(
    Failures, DescriptorFailureTest,
    ::testing::Values(FailureCase{.case_name = "SaveSecondDeviceWontOpen",
                                  .faults = "fail open /dev/mtd2\n",
                                  .access = save,
                                  .console = "Can't open /dev/mtd2: Input/output error\n"},
                      FailureCase{.case_name = "SaveEraseFails",
                                  .faults = "fail erase /dev/mtd2\n",
                                  .access = save,
                                  .console = "MTD erase error on /dev/mtd2: Input/output error\n"},
                      FailureCase{.case_name = "SaveWriteFails",
                                  .faults = "fail write /dev/mtd1\n",
                                  .access = save,
                                  .console = "Write error on /dev/mtd1: Input/output error\n"
                                             "Error: can't write fw_env to flash\n"},
                      FailureCase{.case_name = "ChipReadFails",
                                  .faults = "fail read /dev/i2c-2 3\n",
                                  .access = chip_info,
                                  .console = "dm2016 read addr 0x2 error. \n"},
                      FailureCase{
                          .case_name = "ChipBusWontOpen",
                          .faults = "fail open /dev/i2c-2\n",
                          .access = chip_info,
                          .console = "Unable to open i2c bus 2!!!\ndm2016 read addr 0x0 error. \n"},
                      FailureCase{.case_name = "ProbeReadFails",
                                  .faults = "fail read /dev/i2c-2\n",
                                  .access = probe,
                                  .console = "dm2016 read addr 0x0 error. \n"}),
    [](const auto& info) { return std::string(info.param.case_name); });

// Given the power cut at each flash-changing operation in turn, every
// descriptor is closed as the cut unwinds.
TEST_F(DescriptorTest, ClosedWhenThePowerGoesInAnyOperation) {
  const struct {
    const char* name;
    Access access;
  } accesses[] = {{"environment save", save}, {"chip information kept", chip_info}};
  for (const auto& a : accesses) {
    SCOPED_TRACE(a.name);
    int cuts = 0;
    for (uint64_t n = 1; n <= 64 && run("powercut " + std::to_string(n) + "\n", a.access); ++n)
      ++cuts;
    EXPECT_GT(cuts, 0) << "the access changes flash";
    EXPECT_LT(cuts, 64) << "the access ends";
  }
}

}  // namespace
