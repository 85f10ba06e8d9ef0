// Trial boots, measured: on a camera whose boot loader counts boots
// (`bootlimit`), after an installation that arms a trial, a power cut at
// every flash-changing operation of the switch's save, of each of the boot
// loader's counting saves, of the save altbootcmd makes when it falls back,
// and of --mark-good's save; for a new slot that comes up and for one that
// does not. After each cut the camera is booted on (the power coming back,
// the watchdog's restarts, the health check's --mark-good once the new slot
// is up) until it settles, and judged by what its boot loader starts. Each
// case's figures are its row of docs/reliability.md (campaign_figures.h).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/sim/boot_loader.h"
#include "tests/reliability/campaign.h"
#include "tests/reliability/campaign_figures.h"
#include "tests/support/sim_camera.h"

namespace reliability {
namespace {

using platform::sim::ImageCheck;
using platform::sim::restart_camera;
using testing_support::TempDir;

struct TrialCase {
  const char* name;
  int bootlimit;
  bool comes_up;  // the new slot comes up
  // The health check confirms a new slot that came up (--mark-good) at this
  // boot count: 1, or the limit for a camera restarted before its check ran.
  int confirmed_at = 1;
  std::vector<std::string> camera_args = {};  // more of mkcamera's
};

void PrintTo(const TrialCase& c, std::ostream* os) { *os << c.name; }

void copy_camera(const TempDir& from, const TempDir& to) {
  namespace fs = std::filesystem;
  for (const auto& entry : fs::directory_iterator(to.path())) fs::remove_all(entry.path());
  fs::copy(from.path(), to.path(), fs::copy_options::recursive);
}

std::string variable(const BootOutcome& outcome, const std::string& name) {
  auto found = outcome.environment.find(name);
  return found == outcome.environment.end() ? std::string() : found->second;
}

// The flash-changing operation a cut stops.
enum class Phase { kClosingSaves, kCounting, kFallback, kMarkGood };

struct CutPoint {
  Phase phase;
  size_t step;         // after the installation: the step it falls in (see Course)
  uint64_t operation;  // from 1: of the installation's run, or of the step's
  std::string line;    // as traced
};

// The cut points a build tries: all of them natively; under the sanitizers
// and emulation a sample (sample.h) with the first of each phase.
std::vector<CutPoint> to_try(const std::vector<CutPoint>& all) {
  std::vector<CutPoint> chosen;
  for (size_t i = 0; i < all.size(); ++i)
    if (campaign_tries(i, all.size()) || i == 0 || all[i].phase != all[i - 1].phase)
      chosen.push_back(all[i]);
  return chosen;
}

// What follows the installation, step by step: a boot (a power-on, with
// the watchdog's restarts) or the health check's --mark-good, each with the
// flash-changing operations it made.
struct Step {
  bool boot;
  std::vector<std::string> flash;
};

struct Course {
  std::vector<Step> steps;
  bool settled = false;
  std::string problem;  // when not settled
  int power_ons = 0;    // the boot loader's, from the first after the installation
  int old_slot_at = 0;  // the power-on that first started the old slot (0: none)
  bool cut_a_boot = false;
};

class TrialCampaign : public ::testing::TestWithParam<TrialCase> {
 protected:
  void SetUp() override {
    const TrialCase& c = GetParam();
    Scenario scenario{.name = c.name,
                      .camera_args = {"--set", "bootlimit=" + std::to_string(c.bootlimit)},
                      .tool_args = {"-u"},
                      .kernel_does_not_come_up = !c.comes_up};
    scenario.camera_args.insert(scenario.camera_args.end(), c.camera_args.begin(),
                                c.camera_args.end());
    camera_ = std::make_unique<CampaignCamera>(scenario);
    const BootOutcome before = boot_camera(camera_->template_root());
    ASSERT_TRUE(camera_->is_untouched(before)) << before.describe();
    camera_->copy_to(installed_);
    std::string err;
    ASSERT_EQ(camera_->run_here(installed_, "", &err), 0) << err;
    install_trace_ = lines_of(installed_.read("flash.log"));
    TempDir root;
    copy_camera(installed_, root);
    undisturbed_ = settle(root, nullptr);
    ASSERT_TRUE(undisturbed_.settled) << undisturbed_.problem;
    const BootOutcome after = boot_camera(root.path());
    ASSERT_TRUE(c.comes_up ? camera_->is_complete(after) : camera_->is_untouched(after))
        << after.describe();
    if (!c.comes_up) {
      ASSERT_EQ(undisturbed_.old_slot_at, c.bootlimit + 1);
    }
  }

  // Boots the camera at `root` on from the installation: a trial that is
  // armed with the new slot up is confirmed at the case's count. Settled
  // once a boot comes up with no trial armed and writes nothing, so that
  // every later boot is the same. `cut`: the power is cut at that step.
  Course settle(const TempDir& root, const CutPoint* cut) const {
    const TrialCase& c = GetParam();
    Course course;
    bool confirm = false;
    const size_t max_steps = 4 * static_cast<size_t>(c.bootlimit) + 8;
    for (size_t step = 0; step < max_steps; ++step) {
      const uint64_t cut_at =
          cut != nullptr && cut->phase != Phase::kClosingSaves && cut->step == step ? cut->operation
                                                                                    : 0;
      if (confirm) {
        confirm = false;
        const size_t before = lines_of(root.read("flash.log")).size();
        const std::string faults = cut_at != 0 ? "powercut " + std::to_string(cut_at) + "\n" : "";
        std::string err;
        int status = -1;
        bool lost_power = false;
        try {
          status = camera_->run_here(root, {"--mark-good"}, faults, &err);
        } catch (const platform::sim::PowerCut&) {
          lost_power = true;
        }
        std::filesystem::remove(root.file("faults"));
        const std::vector<std::string> trace = lines_of(root.read("flash.log"));
        course.steps.push_back(
            {false, std::vector<std::string>(trace.begin() + static_cast<ptrdiff_t>(before),
                                             trace.end())});
        if (lost_power != (cut_at != 0) || (!lost_power && status != 0)) {
          course.problem = "--mark-good: status " + std::to_string(status) + ": " + err;
          return course;
        }
        continue;
      }
      const BootOutcome outcome = restart_camera(root.path(), cut_at);
      course.power_ons += 1 + outcome.failed_boots;
      course.steps.push_back({true, outcome.flash});
      if (cut_at != 0) {
        if (outcome.stage != "power") {
          course.problem = "no cut: " + outcome.describe();
          return course;
        }
        course.cut_a_boot = true;
        continue;
      }
      if (!outcome.boots) {
        course.problem = outcome.describe();
        return course;
      }
      if (outcome.slot == 1 && course.old_slot_at == 0) course.old_slot_at = course.power_ons;
      const bool armed = variable(outcome, "upgrade_available") == "1";
      if (armed && outcome.slot == 2) {
        confirm = std::stoi("0" + variable(outcome, "bootcount")) >= c.confirmed_at;
        continue;
      }
      if (!armed && outcome.flash.empty()) {
        course.settled = true;
        return course;
      }
    }
    course.problem = "not settled after " + std::to_string(max_steps) + " steps";
    return course;
  }

  // Every cut point, in order.
  std::vector<CutPoint> cut_points() const {
    const TrialCase& c = GetParam();
    std::vector<CutPoint> points;
    // The installation ends with two environment saves, after the file
    // system's last write: its record's, then the switch's, which arms the
    // trial. Every operation on the environment devices from there on.
    size_t first = install_trace_.size();
    auto on_environment = [](const std::string& line) {
      return line.find(" /dev/mtd1 ") != std::string::npos ||
             line.find(" /dev/mtd2 ") != std::string::npos;
    };
    while (first > 0 && on_environment(install_trace_[first - 1])) --first;
    for (size_t n = first + 1; n <= install_trace_.size(); ++n)
      points.push_back({Phase::kClosingSaves, 0, n, install_trace_[n - 1]});
    const size_t save = ops_per_save();
    for (size_t step = 0; step < undisturbed_.steps.size(); ++step) {
      const Step& s = undisturbed_.steps[step];
      for (size_t n = 1; n <= s.flash.size(); ++n) {
        Phase phase = s.boot ? Phase::kCounting : Phase::kMarkGood;
        // A fall-back boot's last save is altbootcmd's.
        if (s.boot && !c.comes_up && n + save > s.flash.size()) phase = Phase::kFallback;
        points.push_back({phase, step, n, s.flash[n - 1]});
      }
    }
    return points;
  }

  // Flash-changing operations of one environment save: the first boot's,
  // which saves once when the new slot comes up, and once for each of
  // bootlimit + 1 counts and the fall-back when it does not.
  size_t ops_per_save() const {
    const size_t saves = GetParam().comes_up ? 1 : static_cast<size_t>(GetParam().bootlimit) + 2;
    return undisturbed_.steps.front().flash.size() / saves;
  }

  std::unique_ptr<CampaignCamera> camera_;
  TempDir installed_;                       // after the undisturbed installation
  std::vector<std::string> install_trace_;  // its flash-changing operations
  Course undisturbed_;                      // the undisturbed course from there
};

// Given a cut at any flash-changing operation from the switch's save to the
// settled camera, the camera settles running a complete system of one
// generation (the old, or the new one once it came up), with no trial
// armed; a new slot that does not come up is left within bootlimit + 1
// power-ons, or bootlimit + 2 when the cut stopped one of them.
TEST_P(TrialCampaign, EveryCutSettlesOnACompleteSlot) {
  const TrialCase& c = GetParam();
  const size_t save = ops_per_save();
  ASSERT_GT(save, 0u);
  ASSERT_EQ(undisturbed_.steps.front().flash.size() % save, 0u);
  const std::vector<CutPoint> all = cut_points();
  ASSERT_GT(all.size(), 0u);
  ASSERT_EQ(all.front().phase, Phase::kClosingSaves);

  uint64_t counts[4] = {};
  for (const CutPoint& point : all) ++counts[static_cast<int>(point.phase)];
  uint64_t tried = 0, old_slot = 0, new_slot = 0, unsettled = 0;
  // A new slot that does not come up: the power-ons until the old slot
  // runs, undisturbed and at most after a cut.
  const int undisturbed_power_ons = undisturbed_.old_slot_at;
  int most_power_ons = 0;
  std::vector<std::string> misses;
  auto miss = [&](const std::string& text) {
    if (misses.size() < 12) misses.push_back(text);
  };
  for (const CutPoint& point : to_try(all)) {
    ++tried;
    const std::string where = "cut at \"" + point.line + "\" (step " + std::to_string(point.step) +
                              ", operation " + std::to_string(point.operation) + ")";
    TempDir root;
    Course course;
    if (point.phase == Phase::kClosingSaves) {
      camera_->copy_to(root);
      std::string err;
      bool lost_power = false;
      try {
        camera_->run_here(root, "powercut " + std::to_string(point.operation) + "\n", &err);
      } catch (const platform::sim::PowerCut&) {
        lost_power = true;
      }
      std::filesystem::remove(root.file("faults"));
      const std::vector<std::string> done = lines_of(root.read("flash.log"));
      ASSERT_TRUE(lost_power && done.size() == point.operation &&
                  std::equal(done.begin(), done.end(), install_trace_.begin()))
          << where << " did" << indented(done);
      course = settle(root, &point);
    } else {
      copy_camera(installed_, root);
      course = settle(root, &point);
      // Up to the cut the course is the undisturbed one.
      ASSERT_LT(point.step, course.steps.size()) << where << ": " << course.problem;
      const std::vector<std::string>& cut = course.steps[point.step].flash;
      const std::vector<std::string>& whole = undisturbed_.steps[point.step].flash;
      ASSERT_TRUE(cut.size() == point.operation &&
                  std::equal(cut.begin(), cut.end(), whole.begin()))
          << where << " did" << indented(cut);
    }
    if (!course.settled) {
      ++unsettled;
      miss(where + ": " + course.problem);
      continue;
    }
    const BootOutcome outcome = boot_camera(root.path());
    if (camera_->is_untouched(outcome)) {
      ++old_slot;
    } else if (camera_->is_complete(outcome)) {
      ++new_slot;
    } else {
      ++unsettled;
      miss(where + ": settles on " + outcome.describe());
      continue;
    }
    if (!c.comes_up) {
      const int bound = c.bootlimit + 1 + (course.cut_a_boot ? 1 : 0);
      most_power_ons = std::max(most_power_ons, course.old_slot_at);
      if (course.old_slot_at == 0 || course.old_slot_at > bound)
        miss(where + ": the old slot started at power-on " + std::to_string(course.old_slot_at) +
             ", bound " + std::to_string(bound));
    }
  }
  EXPECT_EQ(unsettled, 0u) << indented(misses);
  EXPECT_TRUE(misses.empty()) << indented(misses);
  auto count = [&](Phase phase) {
    const uint64_t n = counts[static_cast<int>(phase)];
    return n == 0 ? std::string("-") : std::to_string(n);
  };
  publish_figures({count(Phase::kClosingSaves), count(Phase::kCounting), count(Phase::kFallback),
                   count(Phase::kMarkGood), std::to_string(tried), std::to_string(old_slot),
                   std::to_string(new_slot), std::to_string(unsettled),
                   c.comes_up ? "-"
                              : std::to_string(undisturbed_power_ons) + " / " +
                                    std::to_string(most_power_ons)});
}

INSTANTIATE_TEST_SUITE_P(
    Reliability, TrialCampaign,
    ::testing::Values(
        TrialCase{.name = "NewSlotComesUp", .bootlimit = 3, .comes_up = true},
        TrialCase{.name = "NewSlotComesUpConfirmedAtTheLimit",
                  .bootlimit = 3,
                  .comes_up = true,
                  .confirmed_at = 3},
        TrialCase{.name = "NewSlotDoesNotComeUp", .bootlimit = 3, .comes_up = false},
        TrialCase{.name = "NewSlotDoesNotComeUpLimitOne", .bootlimit = 1, .comes_up = false},
        TrialCase{.name = "NewSlotDoesNotComeUpNorEnvironment",
                  .bootlimit = 3,
                  .comes_up = false,
                  .camera_args = {"--nor-env"}},
        TrialCase{.name = "NewSlotComesUpNorEnvironment",
                  .bootlimit = 3,
                  .comes_up = true,
                  .camera_args = {"--nor-env"}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace reliability
