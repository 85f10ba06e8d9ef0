// Streamed installations (`update -u -`, the image piped in by a shell),
// measured on the campaign camera: a power cut at every flash-changing
// operation, the stream ended at and inside every payload, a corrupted byte
// in every payload, and a stream that stalls. Each condition's figures are
// its row of docs/reliability.md (campaign_figures.h).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "image/image.h"
#include "platform/sim/boot_loader.h"
#include "tests/reliability/campaign.h"
#include "tests/reliability/campaign_figures.h"
#include "tests/support/sim_camera.h"

namespace reliability {
namespace {

using testing_support::ProgramResult;
using testing_support::TempDir;

enum class Condition { kPowerCut, kStreamEnds, kCorruptByte, kStall };

struct StreamCase {
  const char* name;
  Condition condition;
  bool newer_boot_loader = false;
};

void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.name; }

// One payload of the image: where its bytes lie, and the variable its row
// records once written (empty for a payload that is not written).
struct Payload {
  std::string kind;
  uint64_t offset;
  uint64_t size;
  std::string record;
};

// What one run is given, and what it must leave.
struct Trial {
  std::string what;             // for the misses
  std::string feed;             // shell words that write the stream
  std::string options = {};     // update-sim's, before -u -
  std::string unrecorded = {};  // the row under way, whose record must stay
};

class StreamCampaign : public ::testing::TestWithParam<StreamCase> {
 protected:
  void SetUp() override {
    camera_ = std::make_unique<CampaignCamera>(
        Scenario{.name = GetParam().name, .newer_boot_loader = GetParam().newer_boot_loader});
    image_ = read_template("dev/shm/updateFM.bin");
    work_.write("image.bin", image_);
    image::ImageHeader header;
    uint8_t raw[image::kHeaderSize];
    ASSERT_GE(image_.size(), sizeof raw);
    std::memcpy(raw, image_.data(), sizeof raw);
    image::decode_header(raw, &header);
    for (const image::ImageEntry& e : header.entries) {
      if (!e.has_payload()) continue;
      const std::string kind(e.name, e.name_length());
      // The inactive slot's partitions; the boot loader's has one name.
      std::string record;
      if (kind == "ker") record = "ker2";
      if (kind == "fs") record = "fs2";
      if (kind == "bld" && GetParam().newer_boot_loader) record = "uboot";
      payloads_.push_back({kind, e.offset, e.size, record});
    }
    ASSERT_EQ(payloads_.size(), 4u);

    before_ = boot_camera(camera_->template_root());
    ASSERT_TRUE(camera_->is_untouched(before_)) << before_.describe();
    TempDir full;
    fresh_camera(full);
    const ProgramResult done = stream(full, "cat " + work_.file("image.bin"), "");
    ASSERT_EQ(done.status, 0) << done.err;
    const BootOutcome after = boot_camera(full.path());
    ASSERT_TRUE(camera_->is_complete(after)) << after.describe();
    for (const Payload& p : payloads_) {
      if (!p.record.empty()) {
        ASSERT_NE(variable(after, p.record), variable(before_, p.record)) << p.record;
      }
    }
    flash_trace_ = lines_of(full.read("flash.log"));
    ASSERT_FALSE(flash_trace_.empty());
  }

  // A copy of the untouched camera at `root`, without the image file: the
  // stream is all the run may read the image from.
  void fresh_camera(const TempDir& root) const {
    camera_->copy_to(root);
    std::filesystem::remove(root.file("dev/shm/updateFM.bin"));
  }

  std::string read_template(const std::string& relative) const {
    TempDir copy;
    camera_->copy_to(copy);
    return copy.read(relative);
  }

  static std::string variable(const BootOutcome& outcome, const std::string& name) {
    auto value = outcome.environment.find(name);
    return value == outcome.environment.end() ? "(unset)" : value->second;
  }

  // update-sim -u - on `root`, its standard input what `feed` writes.
  ProgramResult stream(const TempDir& root, const std::string& feed,
                       const std::string& options) const {
    return testing_support::run_host_program(
        "/bin/sh",
        {"-c", feed + " | " + testing_support::target_command(UPDATE_SIM_BINARY) + " " + options +
                   " -u -"},
        root.path(), root.path());
  }

  // `bytes` as a file of the work directory, for a shell to send.
  std::string stored(const std::string& name, const std::string& bytes) {
    work_.write(name, bytes);
    return work_.file(name);
  }

  // The payload whose bytes are under way at `position` of the stream: the
  // one holding it, or the next to start there or after.
  const Payload* under_way(uint64_t position) const {
    for (const Payload& p : payloads_)
      if (position < p.offset + p.size) return &p;
    return nullptr;
  }

  std::vector<Trial> trials();

  std::unique_ptr<CampaignCamera> camera_;
  TempDir work_;
  std::string image_;
  std::vector<Payload> payloads_;
  BootOutcome before_;
  std::vector<std::string> flash_trace_;  // of an undisturbed streamed run
};

// Where a stream is cut short: in the header, and at the start, the second
// byte, the middle and the last byte of each payload, and where it ends
// (the start of the next one, or the gap before it).
std::vector<uint64_t> cut_points(const std::vector<Payload>& payloads, uint64_t image_size) {
  std::set<uint64_t> points = {0, 1, image::kHeaderSize / 2, image::kHeaderSize - 1};
  for (const Payload& p : payloads)
    for (uint64_t at :
         {p.offset, p.offset + 1, p.offset + p.size / 2, p.offset + p.size - 1, p.offset + p.size})
      if (at < image_size) points.insert(at);
  return {points.begin(), points.end()};
}

std::vector<Trial> StreamCampaign::trials() {
  std::vector<Trial> all;
  const std::string image = work_.file("image.bin");
  switch (GetParam().condition) {
    case Condition::kPowerCut:
      break;
    case Condition::kStreamEnds:
      for (uint64_t at : cut_points(payloads_, image_.size())) {
        const Payload* p = under_way(at);
        all.push_back({.what = "ends at byte " + std::to_string(at),
                       .feed = "head -c " + std::to_string(at) + " " + image,
                       .unrecorded = p == nullptr ? "" : p->record});
      }
      break;
    case Condition::kCorruptByte:
      for (const Payload& p : payloads_)
        for (uint64_t at : {p.offset, p.offset + p.size / 2, p.offset + p.size - 1}) {
          std::string damaged = image_;
          damaged[at] = static_cast<char>(damaged[at] ^ 0x40);
          all.push_back({.what = "byte " + std::to_string(at) + " of " + p.kind + " changed",
                         .feed = "cat " + stored("damaged.bin." + std::to_string(at), damaged),
                         .unrecorded = p.record});
        }
      break;
    case Condition::kStall:
      // The shell holds the pipe open, sending nothing, for three times the
      // limit: the tool must give up on its own.
      for (const Payload& p : payloads_) {
        if (p.kind != "ker" && p.kind != "fs") continue;
        const uint64_t at = p.offset + p.size / 2;
        all.push_back({.what = "stalls at byte " + std::to_string(at) + " of " + p.kind,
                       .feed = "{ head -c " + std::to_string(at) + " " + image + "; sleep 3; }",
                       .options = "--stream-timeout 1",
                       .unrecorded = p.record});
      }
      all.push_back({.what = "stalls in the header",
                     .feed = "{ head -c 1000 " + image + "; sleep 3; }",
                     .options = "--stream-timeout 1"});
      break;
  }
  return all;
}

// The status each disturbed run must end with; 0 where any failure will do
// (a wrong byte must only never install).
int expected_status(Condition condition) {
  switch (condition) {
    case Condition::kPowerCut:
      return 99;
    case Condition::kStreamEnds:
      return 235;
    case Condition::kCorruptByte:
      return 0;
    case Condition::kStall:
      return 233;
  }
  return -1;
}

// Given a power cut at each flash-changing operation, the camera boots the
// old or the new system (a cut while the boot loader is written aside);
// given a stream that ends, carries a wrong byte or stalls, the tool fails
// with that failure's status, the boot variables and the record of the row
// under way as they were, and the camera boots the old system.
TEST_P(StreamCampaign, NoWrongSuccessAndTheCameraBoots) {
  const Condition condition = GetParam().condition;
  uint64_t runs = 0, right = 0, wrong_successes = 0, not_booting = 0, window = 0,
           window_not_booting = 0;
  std::map<int, uint64_t> statuses;  // how the runs ended
  std::vector<std::string> misses;
  auto miss = [&](const std::string& text) {
    if (misses.size() < 12) misses.push_back(text);
  };

  if (condition == Condition::kPowerCut) {
    for (size_t n = 1; n <= flash_trace_.size(); ++n) {
      if (!campaign_tries(n - 1, flash_trace_.size())) continue;
      TempDir root;
      fresh_camera(root);
      root.write("faults", "powercut " + std::to_string(n) + "\n");
      const ProgramResult cut = stream(root, "cat " + work_.file("image.bin"), "");
      ++statuses[cut.status];
      const BootOutcome outcome = boot_camera(root.path());
      const std::vector<std::string> done = lines_of(root.read("flash.log"));
      const std::string& op = flash_trace_[n - 1];
      const std::string what = "cut " + std::to_string(n) + " at \"" + op + "\"";
      ++runs;
      // The boot-loader partition has no second copy: while it is written a
      // cut can leave nothing to boot, by design.
      const bool in_window = op.find(" /dev/mtd0 ") != std::string::npos;
      if (in_window) ++window;
      const bool boots = camera_->is_untouched(outcome) || camera_->is_complete(outcome);
      if (cut.status == 0 && !camera_->is_complete(outcome)) {
        ++wrong_successes;
        miss(what + ": status 0, " + outcome.describe());
      } else if (cut.status != 99 || done.size() != n ||
                 !std::equal(done.begin(), done.end(), flash_trace_.begin())) {
        miss(what + ": status " + std::to_string(cut.status) + " after " +
             std::to_string(done.size()) + " operations: " + cut.err);
      } else if (boots) {
        ++right;
      } else if (in_window) {
        ++window_not_booting;
      } else {
        ++not_booting;
        miss(what + ": " + outcome.describe());
      }
    }
    EXPECT_EQ(right + window_not_booting, runs) << ::testing::PrintToString(misses);
  } else {
    for (const Trial& t : campaign_sample(trials())) {
      TempDir root;
      fresh_camera(root);
      const ProgramResult run = stream(root, t.feed, t.options);
      ++statuses[run.status];
      const BootOutcome outcome = boot_camera(root.path());
      ++runs;
      bool kept = true;
      // The row under way may only have been marked incomplete.
      for (const std::string& name :
           {std::string("bootargs"), std::string("bootcmd"), t.unrecorded})
        if (!name.empty() && variable(outcome, name) != variable(before_, name) &&
            (name != t.unrecorded || variable(outcome, name) != testing_support::incomplete_record(
                                                                    variable(before_, name)))) {
          kept = false;
          miss(t.what + ": " + name + " became " + variable(outcome, name));
        }
      if (run.status == 0) {
        ++wrong_successes;
        miss(t.what + ": status 0, " + outcome.describe());
      } else if (!camera_->is_untouched(outcome)) {
        ++not_booting;
        miss(t.what + ": status " + std::to_string(run.status) + ", " + outcome.describe());
      } else if (expected_status(condition) != 0 && run.status != expected_status(condition)) {
        miss(t.what + ": status " + std::to_string(run.status) + ": " + run.err);
      } else if (kept) {
        ++right;
      }
    }
    EXPECT_EQ(right, runs) << ::testing::PrintToString(misses);
  }
  EXPECT_EQ(wrong_successes, 0u) << ::testing::PrintToString(misses);
  EXPECT_EQ(not_booting, 0u) << ::testing::PrintToString(misses);
  std::string ended;
  for (const auto& [status, count] : statuses)
    ended += (ended.empty() ? "" : ", ") + std::to_string(count) + " × " + std::to_string(status);
  publish_figures(
      {std::to_string(runs), std::to_string(right), std::to_string(wrong_successes),
       std::to_string(not_booting), ended,
       condition == Condition::kPowerCut
           ? std::to_string(window) + " (" + std::to_string(window_not_booting) + " not booting)"
           : "-"});
}

INSTANTIATE_TEST_SUITE_P(
    Reliability, StreamCampaign,
    ::testing::Values(StreamCase{.name = "PowerCut", .condition = Condition::kPowerCut},
                      StreamCase{.name = "PowerCutWithNewerBootLoader",
                                 .condition = Condition::kPowerCut,
                                 .newer_boot_loader = true},
                      StreamCase{.name = "StreamEnds", .condition = Condition::kStreamEnds},
                      StreamCase{.name = "StreamEndsWithNewerBootLoader",
                                 .condition = Condition::kStreamEnds,
                                 .newer_boot_loader = true},
                      StreamCase{.name = "CorruptByte", .condition = Condition::kCorruptByte},
                      StreamCase{.name = "CorruptByteWithNewerBootLoader",
                                 .condition = Condition::kCorruptByte,
                                 .newer_boot_loader = true},
                      StreamCase{.name = "Stall", .condition = Condition::kStall}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace reliability
