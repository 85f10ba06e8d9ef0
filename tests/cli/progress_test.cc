// Progress of an installation: the file other software polls, read during
// and after the run, and the line a person at a terminal sees, which must
// leave the printed text exactly as it is without it.
#include "update/progress.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "cli/run.h"
#include "platform/sim/sim_platform.h"
#include "tests/support/sim_camera.h"
#include "tests/update/update_test_support.h"

namespace {

using testing_support::run_update_sim;
using testing_support::TempDir;

constexpr char kProgressFile[] = "tmp/upfw/progress";

// Stricter than JSON: the one shape the file has.
const std::regex kLine(
    R"re(\{"stage":"(verify|erase|write|readback|record|switch|done|failed)","partition":"[a-z0-9]*",)re"
    R"re("done":([0-9]+),"total":([0-9]+),"percent":([0-9]+)(,"result":(-?[0-9]+))?\}\n)re");

struct Snapshot {
  std::string stage;
  uint64_t done = 0;
  uint64_t total = 0;
  int percent = 0;
  bool has_result = false;
  int result = 0;
};

Snapshot parse(const std::string& text) {
  std::smatch m;
  Snapshot s;
  EXPECT_TRUE(std::regex_match(text, m, kLine)) << text;
  if (m.empty()) return s;
  s.stage = m[1];
  s.done = std::stoull(m[2]);
  s.total = std::stoull(m[3]);
  s.percent = std::stoi(m[4]);
  s.has_result = m[5].matched;
  if (s.has_result) s.result = std::stoi(m[6]);
  return s;
}

// A small image for the camera's family (40), its payloads kept in the root.
void write_image(const TempDir& root) {
  ASSERT_EQ(update_testing::make_image(root, root.file("dev/shm/updateFM.bin"),
                                       {{1, "ker", "4.2.2.11", std::string(300000, 'k')},
                                        {2, "fs", "40.7.0.81", std::string(900000, 'f')}}),
            "");
}

class ProgressTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing_support::make_camera(root_, {"--codec", "codec_internal"});
    write_image(root_);
  }

  // Runs `update -u` in process and reads the progress file at every
  // operation the run asks of the camera: what a poller could have seen.
  std::vector<Snapshot> install_watching(int* status, const char* image = "-u") {
    platform::StringStream out, err;
    platform::sim::SimPlatform sim(root_.path(), out, err);
    std::vector<Snapshot> seen;
    std::string last;
    const auto look = [&] {
      if (!root_.exists(kProgressFile)) return;
      std::string now = root_.read(kProgressFile);
      if (now == last) return;
      last = now;
      seen.push_back(parse(now));
    };
    sim.set_operation_observer([&](platform::sim::OpKind, const std::string&) { look(); });
    std::string program = "update-sim", option = "-u", path = image;
    char* argv[] = {program.data(), option.data(), path.data(), nullptr};
    *status = cli::run_update(path == "-u" ? 2 : 3, argv, sim);
    look();
    return seen;
  }

  int log_code() const { return std::stoi(root_.read("mnt/nand/upfw.log").substr(0, 256)); }

  TempDir root_;
};

// Each stage's place in an installation of a kernel and a file system.
const std::vector<std::string> kInstallation = {"verify", "erase",  "write", "readback",
                                                "record", "erase",  "write", "readback",
                                                "record", "switch", "done"};

TEST_F(ProgressTest, PollerSeesStagesInOrderAndPercentOnlyGrowing) {
  int status = -1;
  const std::vector<Snapshot> seen = install_watching(&status);
  ASSERT_EQ(status, 0);
  // Every stage shows, in its place, each for as long as it lasts.
  std::vector<std::string> stages;
  for (const Snapshot& s : seen)
    if (stages.empty() || stages.back() != s.stage) stages.push_back(s.stage);
  EXPECT_EQ(stages, kInstallation);
  int percent = 0;
  for (const Snapshot& s : seen) {
    EXPECT_GE(s.percent, percent);
    EXPECT_LE(s.done, s.total);
    percent = s.percent;
    if (s.stage != "done") {
      EXPECT_LT(s.percent, 100);
      EXPECT_FALSE(s.has_result);
    }
  }
  const Snapshot& last = seen.back();
  EXPECT_EQ(last.stage, "done");
  EXPECT_EQ(last.percent, 100);
  EXPECT_TRUE(last.has_result);
  EXPECT_EQ(last.result, 0);
  // Verification, writing and read-back of both payloads.
  EXPECT_EQ(last.total, 3u * (301056 + 901120));
  EXPECT_FALSE(root_.exists("tmp/upfw/progress.new"));
}

// A stream is verified as it is written: its total is the writing and the
// read-back, all of it done by the switch, so the percentage does not stop
// short and jump at the end.
TEST_F(ProgressTest, AStreamsTotalIsItsWritingAndReadBack) {
  const int saved = ::dup(0);
  ASSERT_GE(saved, 0);
  const int image = ::open(root_.file("dev/shm/updateFM.bin").c_str(), O_RDONLY);
  ASSERT_GE(image, 0);
  ASSERT_EQ(::dup2(image, 0), 0);
  ::close(image);
  int status = -1;
  const std::vector<Snapshot> seen = install_watching(&status, "-");
  ::dup2(saved, 0);
  ::close(saved);
  ASSERT_EQ(status, 0);
  bool switched = false;
  for (const Snapshot& s : seen) {
    // 0 until the installation is planned.
    if (s.total != 0) {
      EXPECT_EQ(s.total, 2u * (301056 + 901120)) << s.stage;
    }
    if (s.stage != "switch") continue;
    switched = true;
    EXPECT_EQ(s.done, s.total);
  }
  EXPECT_TRUE(switched);
}

TEST(ProgressPercentTest, NeverFallsWhenTheTotalGrows) {
  // Given half of a first estimate done, a larger total learnt later leaves
  // the percentage where it was: a poller never sees it go back.
  TempDir root;
  const std::string file = std::string(update::kProgressPath).substr(1);
  std::filesystem::create_directories(std::filesystem::path(root.file(file)).parent_path());
  platform::StringStream out, err;
  platform::sim::SimPlatform sim(root.path(), out, err);
  update::Progress progress(sim);
  progress.set_total(100);
  progress.advance(50);
  progress.set_total(1000);
  progress.stage(update::Stage::kWrite, "ker2");  // always published
  const Snapshot seen = parse(root.read(file));
  EXPECT_EQ(seen.total, 1000u);
  EXPECT_EQ(seen.percent, 50);
}

struct FailedCase {
  const char* case_name;
  const char* faults;  // empty: the image is broken instead
  int result;          // the installation's code, as the result log has it
};

class ProgressFailedTest : public ProgressTest, public ::testing::WithParamInterface<FailedCase> {};

TEST_P(ProgressFailedTest, EndsFailedWithItsCode) {
  const FailedCase& c = GetParam();
  if (*c.faults != '\0') {
    root_.write("faults", c.faults);
  } else {
    root_.write("dev/shm/updateFM.bin", std::string(100, '\0'));
  }
  int status = 0;
  const std::vector<Snapshot> seen = install_watching(&status);
  ASSERT_NE(status, 0);
  ASSERT_FALSE(seen.empty());
  const Snapshot& last = seen.back();
  EXPECT_EQ(last.stage, "failed");
  EXPECT_TRUE(last.has_result);
  EXPECT_EQ(last.result, c.result);
  EXPECT_EQ(log_code(), c.result);
  EXPECT_LT(last.percent, 100);
}

INSTANTIATE_TEST_SUITE_P(
    Failures, ProgressFailedTest,
    ::testing::Values(
        // The file system's erase in the write stage.
        FailedCase{.case_name = "WriteStage", .faults = "fail erase /dev/mtd6\n", .result = 0xC01},
        FailedCase{.case_name = "RefusedByTheGate", .faults = "", .result = -1}),
    [](const auto& info) { return std::string(info.param.case_name); });

TEST_F(ProgressTest, CostsNothingWhereItCannotBeWritten) {
  const auto plain = run_update_sim(root_, {"-u"});
  ASSERT_EQ(plain.status, 0) << plain.err;

  struct Case {
    const char* name;
    const char* in_the_way;  // made a directory
  };
  for (const Case& c :
       {Case{"no /tmp", ""}, Case{"a directory in the way", "tmp/upfw/progress.new"}}) {
    SCOPED_TRACE(c.name);
    TempDir other;
    testing_support::make_camera(other, {"--codec", "codec_internal"});
    write_image(other);
    if (*c.in_the_way == '\0') {
      std::filesystem::remove_all(other.file("tmp"));
    } else {
      other.write(std::string(c.in_the_way) + "/x", "");
    }
    const auto run = run_update_sim(other, {"-u"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, plain.out);
    EXPECT_EQ(run.err, plain.err);
    EXPECT_FALSE(other.exists(kProgressFile));
  }
}

TEST_F(ProgressTest, TerminalLineIsClearedBeforeEveryPrintedLine) {
  TempDir twin;
  testing_support::make_camera(twin, {"--codec", "codec_internal"});
  write_image(twin);
  // Both streams into one, as a terminal shows them.
  const std::string update_sim = testing_support::target_command(UPDATE_SIM_BINARY);
  const auto plain =
      testing_support::run_host_program("/bin/sh", {"-c", update_sim + " -u 2>&1"}, twin.path());
  ASSERT_EQ(plain.status, 0);

  const auto seen = testing_support::run_host_program(
      "/usr/bin/script", {"-qec", update_sim + " -u", "/dev/null"}, root_.path());
  ASSERT_EQ(seen.status, 0) << seen.err;
  const std::string& raw = seen.out;

  // The line is drawn as CR, text, erase to the end; cleared as CR, erase.
  const std::regex drawn("\r[^\r\n\x1b]+\x1b\\[K");
  const std::regex cleared("\r\x1b\\[K");
  size_t drawings = 0;
  for (auto it = std::sregex_iterator(raw.begin(), raw.end(), drawn); it != std::sregex_iterator();
       ++it) {
    ++drawings;
    const size_t after = static_cast<size_t>(it->position() + it->length());
    ASSERT_LT(after, raw.size()) << "the line is left drawn at the end";
    EXPECT_EQ(raw[after], '\r') << "text written over the line at " << after;
  }
  EXPECT_GT(drawings, 0u);

  std::string text = std::regex_replace(std::regex_replace(raw, drawn, ""), cleared, "");
  text = std::regex_replace(text, std::regex("\r\n"), "\n");
  EXPECT_EQ(text, plain.out);
}

}  // namespace
