// The image file changed under a running installation, measured: at each
// operation of an installation (every one, except inside long runs of like
// operations, where every eighth), the image is renamed over by another the
// gate accepts or by one it refuses, rewritten in place, cut short, or
// replaced by a FIFO. The tool may report success only with the judged image
// installed and booting (the replacement, when the change came before the
// gate read the image); otherwise the camera boots its old or its new system;
// and no run waits forever. Each change's figures are its row of
// docs/reliability.md (campaign_figures.h).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cli/run.h"
#include "platform/sim/boot_loader.h"
#include "tests/reliability/campaign.h"
#include "tests/reliability/campaign_figures.h"
#include "tests/support/sim_camera.h"

namespace reliability {
namespace {

using testing_support::TempDir;

constexpr char kImage[] = "/dev/shm/updateFM.bin";

// The campaign camera's component sizes, so that a rewritten image keeps the
// judged one's length and only its time tells.
constexpr size_t kLoaderBody = 16 * 1024;
constexpr size_t kKernelBody = 40 * 1024;
constexpr size_t kFileSystemBody = 160 * 1024;

enum class Change { kRenameAccepted, kRenameRefused, kRewriteInPlace, kTruncate, kFifo };

struct ChangeCase {
  const char* name;
  Change change;
};

void PrintTo(const ChangeCase& c, std::ostream* os) { *os << c.name; }

// An image of generation 3 for the camera's family, or for another one.
std::string make_other_image(const TempDir& work, const std::string& name, const char* family) {
  work.write("uboot", make_component("uboot", 3, kLoaderBody));
  work.write("ker", make_component("ker", 3, kKernelBody));
  work.write("fs", make_component("fs", 3, kFileSystemBody));
  work.write("tool", "#!/bin/sh\necho other tool\n");
  const testing_support::ProgramResult made = testing_support::run_program(
      MKUPFW_BINARY,
      {"-o", work.file(name), "-e", "0:bld:4.2.2.36:" + work.file("uboot") + ":2022/5/6", "-e",
       "1:ker:4.2.2.11:" + work.file("ker") + ":2022/5/6", "-e",
       "2:fs:" + std::string(family) + ".7.0.81:" + work.file("fs") + ":2022/5/6:0:1", "-e",
       "3:cmd:0.1.0.3:" + work.file("tool") + ":2022/5/6"},
      "");
  return made.status == 0 ? work.file(name) : "mkupfw: " + made.err;
}

class ChangedImageCampaign : public ::testing::TestWithParam<ChangeCase> {
 protected:
  void SetUp() override {
    camera_ = std::make_unique<CampaignCamera>(Scenario{.name = "Install", .tool_args = {"-u"}});
    accepted_ = make_other_image(work_, "accepted.bin", "40");
    refused_ = make_other_image(work_, "refused.bin", "41");
    ASSERT_TRUE(std::filesystem::exists(accepted_)) << accepted_;
    ASSERT_TRUE(std::filesystem::exists(refused_)) << refused_;
    std::vector<std::string> shell;
    trace_ = camera_->trace_operations(&shell);
  }

  void change(const TempDir& root, Change how) {
    const std::string image = root.file(std::string(kImage).substr(1));
    const std::string next = root.file("dev/shm/next.bin");
    switch (how) {
      case Change::kRenameAccepted:
      case Change::kRenameRefused:
        std::filesystem::copy_file(how == Change::kRenameAccepted ? accepted_ : refused_, next);
        std::rename(next.c_str(), image.c_str());
        break;
      case Change::kRewriteInPlace: {
        const std::string bytes = work_.read("accepted.bin");
        const int fd = ::open(image.c_str(), O_WRONLY);
        if (fd < 0) break;
        ssize_t written = ::write(fd, bytes.data(), bytes.size());
        (void)written;
        ::close(fd);
        break;
      }
      case Change::kTruncate:
        if (::truncate(image.c_str(), 3 * 2048) != 0) ADD_FAILURE() << "truncate";
        break;
      case Change::kFifo:
        mkfifo(next.c_str(), 0600);
        std::rename(next.c_str(), image.c_str());
        break;
    }
  }

  // update-sim's run in this process with the change made just before
  // operation `at`: its status, and whether it had to be released from a
  // wait on a FIFO.
  int run(const TempDir& root, size_t at, Change how, bool* hung) {
    platform::StringStream out;
    platform::StringStream err;
    CampaignPlatform sim(root.path(), out, err);
    size_t index = 0;
    sim.set_operation_observer([&](platform::sim::OpKind, const std::string&) {
      if (index++ == at) change(root, how);
    });
    std::string args[] = {"update-sim", "-u"};
    char* argv[] = {args[0].data(), args[1].data(), nullptr};
    auto done = std::async(std::launch::async, [&] { return cli::run_update(2, argv, sim); });
    *hung = false;
    const std::string image = root.file(std::string(kImage).substr(1));
    if (done.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      *hung = true;
      // A reader waiting for a FIFO's writer goes on once one came and went.
      while (done.wait_for(std::chrono::milliseconds(200)) != std::future_status::ready) {
        const int fd = ::open(image.c_str(), O_RDWR | O_NONBLOCK);
        if (fd >= 0) ::close(fd);
      }
    }
    return done.get();
  }

  std::unique_ptr<CampaignCamera> camera_;
  TempDir work_;
  std::string accepted_;
  std::string refused_;
  std::vector<Operation> trace_;
};

TEST_P(ChangedImageCampaign, NoWrongSuccessNoUnbootableCameraNoHang) {
  const Change how = GetParam().change;
  // The image was brought long before the run, as on a camera.
  const timespec old_times[2] = {{946684800, 0}, {946684800, 0}};
  uint64_t runs = 0, successes = 0, wrong_successes = 0, old_slot = 0, new_slot = 0, hangs = 0;
  Tally tally;
  // A change before the gate opens the image is a change of what it judges.
  size_t gate_open = 0;
  while (trace_[gate_open].op != platform::sim::OpKind::kOpen || trace_[gate_open].path != kImage)
    ++gate_open;
  for (const Operation& o : operations_to_try(trace_)) {
    TempDir root;
    camera_->copy_to(root);
    utimensat(AT_FDCWD, root.file(std::string(kImage).substr(1)).c_str(), old_times, 0);
    bool hung = false;
    const int status = run(root, o.index, how, &hung);
    const BootOutcome outcome = boot_camera(root.path());
    ++runs;
    const std::string where = std::string(platform::sim::op_kind_name(o.op)) + " " + o.path + " #" +
                              std::to_string(o.nth) + " (operation " + std::to_string(o.index) +
                              ")";
    if (hung) {
      ++hangs;
      tally.miss(where + ": waited on the FIFO");
    }
    const uint32_t judged_generation = o.index <= gate_open ? 3 : 2;
    if (status == 0) {
      if (outcome.boots && outcome.slot == 2 && outcome.generation == judged_generation) {
        ++successes;
      } else {
        ++wrong_successes;
        tally.miss(where + ": status 0, " + outcome.describe());
      }
    } else if (camera_->is_untouched(outcome)) {
      ++old_slot;
    } else if (camera_->is_complete(outcome)) {
      ++new_slot;
    } else {
      ++tally.not_booting[outcome.boots ? "an unexpected system" : outcome.stage];
      tally.miss(where + ": status " + std::to_string(status) + ", " + outcome.describe());
    }
  }
  std::string misses;
  for (const std::string& line : tally.misses) misses += "\n  " + line;
  EXPECT_EQ(wrong_successes, 0u) << misses;
  EXPECT_EQ(tally.not_booting_total(), 0u) << misses;
  EXPECT_EQ(hangs, 0u) << misses;
  publish_figures({std::to_string(trace_.size()), std::to_string(runs), std::to_string(successes),
                   std::to_string(wrong_successes), std::to_string(old_slot),
                   std::to_string(new_slot), tally.not_booting_text(), std::to_string(hangs)});
}

INSTANTIATE_TEST_SUITE_P(
    Reliability, ChangedImageCampaign,
    ::testing::Values(
        ChangeCase{.name = "RenamedOverByAnAcceptedImage", .change = Change::kRenameAccepted},
        ChangeCase{.name = "RenamedOverByARefusedImage", .change = Change::kRenameRefused},
        ChangeCase{.name = "RewrittenInPlace", .change = Change::kRewriteInPlace},
        ChangeCase{.name = "Truncated", .change = Change::kTruncate},
        ChangeCase{.name = "ReplacedByAFifo", .change = Change::kFifo}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace reliability
