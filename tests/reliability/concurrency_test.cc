// Two runs at once on one camera: pairs of real update-sim processes started
// together (the second after a delay that walks across the first's run),
// judged afterwards by what the boot loader would start. Each run either
// reports success and its effect is there, or refuses with status 75 having
// done nothing; the camera boots; nothing hangs. Each condition's figures are
// its row of docs/reliability.md (campaign_figures.h), which depends on timing.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "platform/sim/boot_loader.h"
#include "tests/reliability/campaign.h"
#include "tests/reliability/campaign_figures.h"
#include "tests/support/sim_camera.h"

namespace reliability {
namespace {

using testing_support::ProgramResult;
using testing_support::TempDir;

const char kLocked[] =
    "Error: another update is running (/tmp/upfw/lock is locked), try again later\n";

// A second image, of generation 3, beside the camera's own of generation 2.
constexpr char kSecondImage[] = "/dev/shm/gen3.bin";

constexpr int kPairs = 24;
// The second run starts up to this long after the first: about the time an
// installation takes here, so the pairs overlap in every phase of it.
constexpr int kStaggerMicroseconds = 60000;
constexpr int kTimeLimitMilliseconds = 60000;

// One of the two runs, and what its success leaves for the boot loader.
struct Party {
  std::vector<std::string> args;
  int slot = 0;             // the slot booted; 0: not its business
  uint32_t generation = 0;  // of the system booted; 0: not its business
  std::string variable = {};
  std::string value = {};
  // A run that may fail on its own when it comes after the other one
  // succeeded (an installation after a slot switch refuses the mismatch).
  bool may_fail_after_other = false;

  bool visible_in(const BootOutcome& outcome) const {
    if (!outcome.boots) return false;
    if (slot != 0 && outcome.slot != slot) return false;
    if (generation != 0 && outcome.generation != generation) return false;
    if (variable.empty()) return true;
    auto found = outcome.environment.find(variable);
    return found != outcome.environment.end() && found->second == value;
  }
};

struct Condition {
  const char* case_name;
  bool both_slots;  // slot 2 holds a system of generation 2 before the runs
  Party first;
  Party second;
};

// Test names and failure messages show a condition by its name.
void PrintTo(const Condition& condition, std::ostream* os) { *os << condition.case_name; }

const Party kInstall{.args = {"-u"}, .slot = 2, .generation = 2, .may_fail_after_other = true};
const Party kInstallSecond{
    .args = {"-u", kSecondImage}, .slot = 2, .generation = 3, .may_fail_after_other = true};
const Party kDelay{.args = {"-D", "3"}, .variable = "bootdelay", .value = "3"};
const Party kSwitch{.args = {"-S", "2"}, .slot = 2};
const Party kSerial{.args = {"-N", "A1"}, .variable = "sn", .value = "A1"};

class ConcurrencyCampaign : public ::testing::TestWithParam<Condition> {
 protected:
  void SetUp() override {
    Scenario scenario{.name = GetParam().case_name, .both_slots = GetParam().both_slots};
    camera_ = std::make_unique<CampaignCamera>(scenario);
    const TempDir parts;
    parts.write("uboot", make_component("uboot", 3, 16 * 1024));
    parts.write("ker", make_component("ker", 3, 40 * 1024));
    parts.write("fs", make_component("fs", 3, 160 * 1024));
    parts.write("tool", "#!/bin/sh\necho update tool 3\n");
    const ProgramResult image =
        testing_support::run_program(MKUPFW_BINARY,
                                     {"-o", camera_->template_root() + kSecondImage, "-e",
                                      "0:bld:4.2.2.36:" + parts.file("uboot") + ":2022/5/6", "-e",
                                      "1:ker:4.2.2.11:" + parts.file("ker") + ":2022/5/6", "-e",
                                      "2:fs:40.7.0.81:" + parts.file("fs") + ":2022/5/6:0:1", "-e",
                                      "3:cmd:0.1.0.3:" + parts.file("tool") + ":2022/5/6"},
                                     "");
    ASSERT_EQ(image.status, 0) << image.err;
  }

  std::unique_ptr<CampaignCamera> camera_;
};

struct Figures {
  int runs = 0;
  int succeeded = 0;
  int refused = 0;
  int failed_after_other = 0;
  int wrong_successes = 0;
  int not_booting = 0;
  int hangs = 0;
  int other_misses = 0;
  std::vector<std::string> misses;  // described, the first few only

  void miss(int* count, const std::string& text) {
    ++*count;
    if (misses.size() < 8) misses.push_back(text);
  }
};

// Given two runs started together, each does all it reports or nothing.
TEST_P(ConcurrencyCampaign, EachRunDoesAllItReportsOrRefusesUntouched) {
  const Condition& c = GetParam();
  Figures figures;
  for (int pair = 0; pair < kPairs; ++pair) {
    TempDir root;
    camera_->copy_to(root);
    // The pair runs on one running system: the switch's reboot is not
    // carried out. On a camera it would end the other run with the system;
    // update-sim cannot, and would restart the camera under it.
    root.write("faults", "status reboot 0\n");
    // Each party goes first in turn; the other follows after the delay.
    const bool swapped = pair % 2 == 1;
    const Party* parties[2] = {swapped ? &c.second : &c.first, swapped ? &c.first : &c.second};
    const auto delay = std::chrono::microseconds(kStaggerMicroseconds * (pair / 2) / (kPairs / 2));
    auto leader = testing_support::start_program(UPDATE_SIM_BINARY, parties[0]->args, root.path());
    std::this_thread::sleep_for(delay);
    auto follower =
        testing_support::start_program(UPDATE_SIM_BINARY, parties[1]->args, root.path());
    const ProgramResult results[2] = {
        testing_support::wait_program(leader, kTimeLimitMilliseconds),
        testing_support::wait_program(follower, kTimeLimitMilliseconds)};

    const BootOutcome outcome = boot_camera(root.path());
    const std::string where =
        "pair " + std::to_string(pair) + " (delay " + std::to_string(delay.count()) + " us): ";
    if (!outcome.boots) figures.miss(&figures.not_booting, where + outcome.describe());
    for (int i = 0; i < 2; ++i) {
      const Party& party = *parties[i];
      const ProgramResult& result = results[i];
      const bool other_succeeded = results[1 - i].status == 0;
      const std::string who =
          where + party.args[0] + " " + (party.args.size() > 1 ? party.args[1] : "");
      ++figures.runs;
      if (result.hung) {
        figures.miss(&figures.hangs, who + ": still running after the time limit");
      } else if (result.status == 0) {
        ++figures.succeeded;
        if (!party.visible_in(outcome))
          figures.miss(&figures.wrong_successes,
                       who + ": reported success, but the camera holds " + outcome.describe());
      } else if (result.status == 75) {
        ++figures.refused;
        if (result.err != kLocked || !result.out.empty())
          figures.miss(&figures.other_misses,
                       who + ": refused, but said " + result.out + result.err);
      } else if (party.may_fail_after_other && other_succeeded) {
        ++figures.failed_after_other;
      } else {
        figures.miss(&figures.other_misses,
                     who + ": status " + std::to_string(result.status) + ": " + result.err);
      }
    }
  }

  std::string described;
  for (const std::string& text : figures.misses) described += "\n  " + text;
  EXPECT_EQ(figures.wrong_successes, 0) << described;
  EXPECT_EQ(figures.not_booting, 0) << described;
  EXPECT_EQ(figures.hangs, 0) << described;
  EXPECT_EQ(figures.other_misses, 0) << described;
  publish_figures({std::to_string(figures.runs), std::to_string(figures.succeeded),
                   std::to_string(figures.refused), std::to_string(figures.failed_after_other),
                   std::to_string(figures.wrong_successes), std::to_string(figures.not_booting),
                   std::to_string(figures.hangs)});
}

INSTANTIATE_TEST_SUITE_P(Reliability, ConcurrencyCampaign,
                         ::testing::Values(Condition{.case_name = "TwoImages",
                                                     .both_slots = false,
                                                     .first = kInstall,
                                                     .second = kInstallSecond},
                                           Condition{.case_name = "InstallAndDelay",
                                                     .both_slots = false,
                                                     .first = kInstall,
                                                     .second = kDelay},
                                           Condition{.case_name = "InstallAndSwitch",
                                                     .both_slots = true,
                                                     .first = kInstallSecond,
                                                     .second = kSwitch},
                                           Condition{.case_name = "SwitchAndDelay",
                                                     .both_slots = true,
                                                     .first = kSwitch,
                                                     .second = kDelay},
                                           Condition{.case_name = "SerialAndDelay",
                                                     .both_slots = false,
                                                     .first = kSerial,
                                                     .second = kDelay}),
                         [](const auto& info) { return std::string(info.param.case_name); });

}  // namespace
}  // namespace reliability
