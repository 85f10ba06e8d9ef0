// Whole transfers: partial calls add up, interrupted calls are retried, the
// end of the file cuts a transfer short with errno 0, and an error ends it
// with the call's errno. Then the environment store riding over interrupted
// flash reads and writes.
#include "platform/io.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "bootenv/bootenv.h"
#include "platform/output.h"
#include "platform/sim/sim_platform.h"
#include "tests/support/sim_camera.h"

namespace {

using testing_support::TempDir;

// One answer of the fake: `bytes` moved, or -1 with `error`.
struct Step {
  ssize_t bytes;
  int error = 0;
};

// Answers read, pread and write from a script, moving bytes between the
// caller and `file`, and notes where each call asked to start.
class ScriptedPlatform : public platform::sim::SimPlatform {
 public:
  ScriptedPlatform(const TempDir& root, platform::Stream& stream, std::vector<Step> steps)
      : SimPlatform(root.path(), stream, stream), steps_(std::move(steps)) {}

  ssize_t read(int, void* buf, size_t count) override { return answer(buf, nullptr, count, -1); }
  ssize_t pread(int, void* buf, size_t count, int64_t offset) override {
    return answer(buf, nullptr, count, offset);
  }
  ssize_t write(int, const void* buf, size_t count) override {
    return answer(nullptr, buf, count, -1);
  }

  std::string file;               // what a read gives, what a write fills
  std::vector<int64_t> requests;  // the offset each call asked for (-1: none)
  size_t calls = 0;

 private:
  ssize_t answer(void* into, const void* from, size_t count, int64_t offset) {
    requests.push_back(offset);
    if (calls == steps_.size()) ADD_FAILURE() << "more calls than the script holds";
    const Step step = calls < steps_.size() ? steps_[calls] : Step{-1, EIO};
    ++calls;
    if (step.bytes < 0) {
      errno = step.error;
      return -1;
    }
    const size_t n = static_cast<size_t>(step.bytes);
    EXPECT_LE(n, count);
    if (into != nullptr) std::memcpy(into, file.data() + position_, n);
    if (from != nullptr) file.append(static_cast<const char*>(from), n);
    position_ += n;
    return step.bytes;
  }

  std::vector<Step> steps_;
  size_t position_ = 0;
};

struct TransferCase {
  const char* case_name;
  size_t count;
  std::vector<Step> steps;
  ssize_t result;
  int error = 0;  // errno after a transfer that fell short
};

class WholeTransferTest : public ::testing::TestWithParam<TransferCase> {
 protected:
  TempDir root_;
  platform::StringStream console_;
};

constexpr char kBytes[] = "0123456789abcdef";
constexpr uint64_t kBase = 100;  // where the positioned read starts

TEST_P(WholeTransferTest, ReadsAndWritesTheSameWay) {
  const TransferCase& c = GetParam();
  const std::string data(kBytes, c.count);
  // The offsets a positioned read must ask for (each call where the last
  // stopped), and the bytes the calls moved.
  std::vector<int64_t> offsets;
  int64_t at = static_cast<int64_t>(kBase);
  for (const Step& step : c.steps) {
    offsets.push_back(at);
    if (step.bytes > 0) at += step.bytes;
  }
  const std::string moved = data.substr(0, static_cast<size_t>(at) - kBase);

  using Transfer = std::function<ssize_t(ScriptedPlatform&, char*)>;
  const struct {
    const char* name;
    Transfer transfer;
    bool positioned;
    bool writes;
  } kinds[] = {
      {"read_fully",
       [&](ScriptedPlatform& p, char* buf) { return platform::read_fully(p, 3, buf, c.count); },
       false, false},
      {"pread_fully",
       [&](ScriptedPlatform& p, char* buf) {
         return platform::pread_fully(p, 3, buf, c.count, kBase);
       },
       true, false},
      {"write_fully",
       [&](ScriptedPlatform& p, char* buf) { return platform::write_fully(p, 3, buf, c.count); },
       false, true},
  };
  for (const auto& kind : kinds) {
    SCOPED_TRACE(kind.name);
    ScriptedPlatform p(root_, console_, c.steps);
    std::string buffer(c.count, '\0');
    if (kind.writes) {
      buffer = data;
    } else {
      p.file = data;
    }
    errno = EBADF;  // stale: must not survive into a report of a shortfall
    EXPECT_EQ(kind.transfer(p, buffer.data()), c.result);
    if (c.result != static_cast<ssize_t>(c.count)) {
      EXPECT_EQ(errno, c.error);
    }
    EXPECT_EQ(p.calls, c.steps.size());
    if (kind.writes) {
      EXPECT_EQ(p.file, moved);
    } else {
      EXPECT_EQ(buffer.substr(0, moved.size()), moved);
    }
    if (kind.positioned) {
      EXPECT_EQ(p.requests, offsets);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Transfers, WholeTransferTest,
    ::testing::Values(
        TransferCase{.case_name = "OneCall", .count = 16, .steps = {{16}}, .result = 16},
        TransferCase{
            .case_name = "PartsAddUp", .count = 16, .steps = {{5}, {1}, {10}}, .result = 16},
        TransferCase{.case_name = "InterruptedCallsAreRetried",
                     .count = 16,
                     .steps = {{-1, EINTR}, {7}, {-1, EINTR}, {9}},
                     .result = 16},
        TransferCase{.case_name = "EndOfFileCutsShortWithoutError",
                     .count = 16,
                     .steps = {{6}, {0}},
                     .result = 6,
                     .error = 0},
        TransferCase{
            .case_name = "NothingThereAtAll", .count = 16, .steps = {{0}}, .result = 0, .error = 0},
        TransferCase{.case_name = "ErrorAfterPartKeepsItsErrno",
                     .count = 16,
                     .steps = {{4}, {-1, ENOSPC}},
                     .result = -1,
                     .error = ENOSPC},
        TransferCase{.case_name = "NothingAskedNoCall", .count = 0, .steps = {}, .result = 0}),
    [](const auto& info) { return std::string(info.param.case_name); });

// The environment store on a simulated camera whose flash calls are
// interrupted once each: loading and saving go through as without them.
TEST(InterruptedFlashCalls, EnvironmentLoadsAndSaves) {
  TempDir root;
  testing_support::make_camera(root);
  root.write("faults",
             "fail read /dev/mtd1 1 EINTR\nfail read /dev/mtd2 1 EINTR\n"
             "fail write /dev/mtd1 1 EINTR\nfail write /dev/mtd2 1 EINTR\n");
  platform::StringStream out;
  platform::StringStream err;
  {
    platform::sim::SimPlatform sim(root.path(), out, err);
    ASSERT_TRUE(sim.faults_valid());
    bootenv::EnvStore env(sim);
    ASSERT_EQ(bootenv::bootenv_load(env), 0);
    EXPECT_EQ(bootenv::bootenv_assign(env, "probe", "interrupted"), 0);
  }
  EXPECT_EQ(err.text(), "");
  std::remove(root.file("faults").c_str());
  EXPECT_NE(testing_support::printed_environment(root).find("\nprobe=interrupted\n"),
            std::string::npos);
}

}  // namespace
