// The poll logic against recording fakes of the transport, the clock and
// the runner: what is requested, reported and run, in milliseconds.
#include "agent/agent.h"

#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "agent/system.h"

namespace {

using nlohmann::json;

// Every URL the agent requests must start with this origin; kBase is this controller's poll URL
// beneath it.
constexpr char kServer[] = "https://fleet.example:8443";
const std::string kBase = std::string(kServer) + "/DEFAULT/controller/v1/cam1";

// Time moves only when the agent sleeps, or when the fake transport or a download advances now_
// directly. It starts at 1000.
class FakeClock : public agent::Clock {
 public:
  double now() override { return now_; }
  // A stop asked at `stop_at` ends the wait under way there, as SIGTERM
  // does the real clock's.
  bool sleep(double seconds) override {
    // Every requested sleep is recorded, including one that a stop cuts short.
    sleeps.push_back(seconds);
    // Now 1007, stop_at 1008.5 and a 4 s sleep: now becomes 1008.5 and false is returned. max
    // keeps time from running backward when stop_at has already passed.
    if (now_ + seconds >= stop_at) {
      now_ = std::max(now_, stop_at);
      return false;
    }
    now_ += seconds;
    return true;
  }
  bool stopped() override { return now_ >= stop_at; }
  // A fixed value the test chooses; the back-off test uses 0.5 as the point with no jitter.
  double random_unit() override { return unit; }
  double now_ = 1000;
  double unit = 0.5;
  double stop_at = std::numeric_limits<double>::infinity();
  std::vector<double> sleeps;
};

// One download attempt: the bytes it delivers, the clock's advance before
// it ends, and how it ends.
struct Attempt {
  // Capped at what is left of the artifact from the requested offset.
  size_t bytes = SIZE_MAX;  // SIZE_MAX: all that is left
  double takes_s = 0;
  agent::DownloadResult end;
  // The sink is fed in pieces of this size, with takes_s spread evenly over them.
  size_t piece = 1000;
  double silent_s = 0;  // no byte for this long before it ends
};

class FakeTransport : public agent::Transport {
 public:
  explicit FakeTransport(FakeClock& clock) : clock_(clock) {}
  // Precedence: a failure set for the URL, then feedback posts, then canned answers by exact URL;
  // anything else gets 404.
  agent::HttpResponse request(const std::string& method, const std::string& url,
                              const std::string& body) override {
    requests.push_back({method, url, body});
    request_times.push_back(clock_.now_);
    if (const auto failure = failures.find(url); failure != failures.end()) return failure->second;
    if (method == "POST" && url.ends_with("/feedback")) {
      // Only closing reports (bodies containing "closed") are refused, refuse_feedback times with
      // 500; other reports are still taken.
      if (refuse_feedback > 0 && body.find("\"closed\"") != std::string::npos) {
        --refuse_feedback;
        return {.status = 500, .error = {}, .body = {}};
      }
      // Only accepted reports are kept; executions() and details() read from here.
      feedback.push_back(json::parse(body));
      return {.status = 200, .error = {}, .body = "{}"};
    }
    const auto answer = answers.find(url);
    if (answer == answers.end()) return {.status = 404, .error = {}, .body = {}};
    return {.status = 200, .error = {}, .body = answer->second};
  }
  // A server that does not answer a brief request holds it to its deadline.
  agent::HttpResponse request_briefly(const std::string& method, const std::string& url,
                                      const std::string& body, uint32_t deadline_s) override {
    brief_deadlines.push_back(deadline_s);
    // When brief requests do not hang, they behave as request; deadlines are recorded either way.
    if (!brief_requests_hang) return request(method, url, body);
    requests.push_back({method, url, body});
    request_times.push_back(clock_.now_);
    // A hanging brief request costs the whole deadline on the clock and ends as a transport
    // failure with status 0.
    clock_.now_ += deadline_s;
    return {.status = 0, .error = "answer: timed out", .body = {}};
  }
  agent::DownloadResult download(const std::string& url, uint64_t offset,
                                 const agent::DownloadSink& sink) override {
    requests.push_back({"DOWNLOAD", url, std::to_string(offset)});
    // Each call consumes the next scripted Attempt. With none left, a default Attempt delivers
    // everything that remains at once.
    Attempt attempt = attempts.empty() ? Attempt{} : attempts.front();
    if (!attempts.empty()) attempts.pop_front();
    // Counted from the offset: a resume after 6000 of 20000 bytes has 14000 left.
    const size_t left = artifact.size() - static_cast<size_t>(offset);
    const size_t count = std::min(attempt.bytes, left);
    agent::DownloadResult result = attempt.end;
    result.status =
        result.status == 0 && result.error.empty() ? (offset ? 206 : 200) : result.status;
    // With nothing to deliver, takes_s still elapses: for example, a connect that fails after 30
    // s.
    if (count == 0) clock_.now_ += attempt.takes_s;
    for (size_t done = 0; done < count; done += attempt.piece) {
      const size_t piece = std::min<size_t>(attempt.piece, count - done);
      // count 6000, piece 1000 and takes_s 1 advance the clock by 1/6 s per piece.
      clock_.now_ += attempt.takes_s * static_cast<double>(piece) / static_cast<double>(count);
      result.received += piece;
      // A sink that declines a piece ends the download at once with sink_stopped; the silence and
      // completion below are skipped.
      if (!sink(reinterpret_cast<const uint8_t*>(artifact.data()) + offset + done, piece)) {
        result.sink_stopped = true;
        return result;
      }
    }
    clock_.now_ += attempt.silent_s;
    // Complete only when every remaining byte was delivered and the Attempt scripted no error.
    if (count == left && attempt.end.error.empty()) result.complete = true;
    return result;
  }
  std::vector<std::string> urls() const {
    std::vector<std::string> all;
    for (const auto& r : requests) all.push_back(r[1]);
    return all;
  }
  std::vector<std::pair<std::string, std::string>> executions() const {
    std::vector<std::pair<std::string, std::string>> all;
    // Each accepted report's execution and finished result, in the order posted.
    for (const auto& f : feedback)
      all.emplace_back(f["status"]["execution"], f["status"]["result"]["finished"]);
    return all;
  }
  std::string details() const {
    std::string all;
    // Every detail line of every accepted report, newline-joined, so tests can search them with
    // find.
    for (const auto& f : feedback)
      for (const auto& line : f["status"].value("details", json::array()))
        all += line.get<std::string>() + "\n";
    return all;
  }

  FakeClock& clock_;
  std::map<std::string, std::string> answers;
  std::map<std::string, agent::HttpResponse> failures;  // by URL, before any answer
  std::deque<Attempt> attempts;
  std::string artifact;
  int refuse_feedback = 0;
  bool brief_requests_hang = false;
  std::vector<uint32_t> brief_deadlines;
  std::vector<std::vector<std::string>> requests;
  std::vector<double> request_times;
  std::vector<json> feedback;
};

// update -u - as the agent sees it: it takes bytes and gives up, as update
// does, when its input is silent for longer than its --stream-timeout.
class FakeChild : public agent::Child {
 public:
  // last_ starts at construction, so silence before the first write counts too.
  FakeChild(FakeClock& clock, double stream_timeout, int status, std::string said)
      : clock_(clock),
        stream_timeout_(stream_timeout),
        last_(clock.now()),
        status_(status),
        said_(std::move(said)) {}
  int write(const uint8_t* data, size_t size) override {
    // A gap between writes longer than the stream timeout sets timed_out for good; finish then
    // returns 233 instead of the scripted status.
    if (clock_.now() - last_ > stream_timeout_) *timed_out = true;
    last_ = clock_.now();
    received->append(reinterpret_cast<const char*>(data), size);
    // Rewritten on each write: 10000 of 20000 bytes gives percent 50.
    if (!progress_file.empty()) {
      std::ofstream(progress_file) << R"({"stage": "write", "partition": "fs2", "percent": )"
                                   << received->size() * 100 / progress_of << "}\n";
    }
    return 0;
  }
  int finish() override { return *timed_out ? 233 : status_; }
  std::string error_output() override { return said_; }
  // The runner's: the agent lets go of its child before the test looks.
  std::string* received = nullptr;
  bool* timed_out = nullptr;
  std::string progress_file;  // written as update writes it, when set
  size_t progress_of = 1;

 private:
  FakeClock& clock_;
  double stream_timeout_;
  double last_;
  int status_;
  std::string said_;
};

class FakeRunner : public agent::Runner {
 public:
  explicit FakeRunner(FakeClock& clock) : clock_(clock) {}
  // Records argv. The child's stream timeout is parsed from the word after "--stream-timeout" in
  // that argv.
  std::unique_ptr<agent::Child> start(const std::vector<std::string>& argv,
                                      std::string* error) override {
    started.push_back(argv);
    if (start_fails) {
      *error = "No such file or directory";
      return nullptr;
    }
    const auto at = std::find(argv.begin(), argv.end(), "--stream-timeout");
    auto child =
        std::make_unique<FakeChild>(clock_, std::stod(*(at + 1)), update_status, update_said);
    // The child writes into members of the runner, so what it received and whether it timed out
    // outlive it.
    child->received = &installed;
    child->progress_file = progress_file;
    child->progress_of = progress_of;
    // Reset for each child, so child_timed_out describes the last one started.
    child_timed_out = false;
    child->timed_out = &child_timed_out;
    child_started = true;
    return child;
  }
  // The joined argv is matched by substring against outputs' keys in map order; the first hit
  // gives status and output, and unmatched commands return 0 with output untouched.
  int run(const std::vector<std::string>& argv, uint32_t, std::string* output) override {
    ran.push_back(argv);
    std::string joined;
    for (const auto& word : argv) joined += (joined.empty() ? "" : " ") + word;
    for (const auto& [word, answer] : outputs) {
      if (joined.find(word) != std::string::npos) {
        if (output != nullptr) *output = answer.second;
        return answer.first;
      }
    }
    return 0;
  }
  FakeClock& clock_;
  std::vector<std::vector<std::string>> started;
  std::vector<std::vector<std::string>> ran;
  std::map<std::string, std::pair<int, std::string>> outputs;
  std::string installed;
  std::string progress_file;
  size_t progress_of = 1;
  bool start_fails = false;
  int update_status = 0;
  std::string update_said;
  bool child_started = false;
  bool child_timed_out = false;  // the last child's input was silent too long
};

// Lowercase hex of the SHA-256 digest, two characters a byte: 0xab becomes "ab".
std::string sha256_hex(const std::string& data) {
  uint8_t digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const uint8_t*>(data.data()), data.size());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (uint8_t byte : digest) {
    hex += kHex[byte >> 4];
    hex += kHex[byte & 15];
  }
  return hex;
}

class AgentTest : public ::testing::Test {
 public:
  void SetUp() override {
    // Each test gets a fresh root holding the files the agent reads, /proc/cmdline and the boot
    // id, plus the agent's state directory.
    char pattern[] = "/tmp/agent-unit-XXXXXX";
    root_ = ::mkdtemp(pattern);
    std::filesystem::create_directories(root_ + "/proc/sys/kernel/random");
    std::filesystem::create_directories(root_ + "/var/lib/update-agent");
    write(root_ + "/proc/cmdline", "console=ttyAMA0 ubi.mtd=fs1\n");
    write(root_ + "/proc/sys/kernel/random/boot_id", "boot-1\n");
    config_.server = kServer;
    config_.controller_id = "cam1";
    config_.root = root_;
    config_.update_command = "update";
    config_.reboot_command = "reboot";
    config_.network_timeout_s = 30;
    // A 20000-byte artifact whose digest is set into deployment 17 below, so the default
    // deployment verifies.
    transport_.artifact = std::string(20000, 'a');
    // The poll answer links to deployment 17 under kBase, so the default poll finds work.
    transport_.answers[kBase] = poll_answer(kBase + "/deploymentBase/17?c=1");
    deployment_ =
        json::parse(R"({"id": "17", "deployment": {"download": "forced", "update": "forced",
      "chunks": [{"part": "os", "version": "40.7.0.81", "artifacts": [{"filename": "upfw.bin",
      "size": 20000, "hashes": {"sha256": ""}, "_links": {"download": {"href": ""}}}]}]}})");
    // The digest is filled in after parsing, from the artifact actually served.
    deployment_["deployment"]["chunks"][0]["artifacts"][0]["hashes"]["sha256"] =
        sha256_hex(transport_.artifact);
    set_download(kBase + "/softwaremodules/5/artifacts/upfw.bin");
  }
  // Removes the whole temporary root; the table-driven tests call TearDown and SetUp to start each
  // case afresh.
  void TearDown() override { std::filesystem::remove_all(root_); }

  static void write(const std::string& path, const std::string& text) {
    std::ofstream(path) << text;
  }
  static std::string poll_answer(const std::string& deployment_href) {
    return json{{"config", {{"polling", {{"sleep", "00:01:00"}}}}},
                {"_links", {{"deploymentBase", {{"href", deployment_href}}}}}}
        .dump();
  }
  // The answer holds a dump, not a reference, so the deployment is published again after every
  // change.
  void set_download(const std::string& url) {
    deployment_["deployment"]["chunks"][0]["artifacts"][0]["_links"]["download"]["href"] = url;
    transport_.answers[kBase + "/deploymentBase/17?c=1"] = deployment_.dump();
  }
  // A new Agent for every poll: nothing carries over between polls except files under the root and
  // the fakes' state.
  agent::PollResult poll() {
    agent::Agent agent(config_, transport_, clock_, runner_, log_);
    return agent.poll_once();
  }
  bool downloaded() const {
    for (const auto& r : transport_.requests)
      if (r[0] == "DOWNLOAD") return true;
    return false;
  }

  std::string root_;
  agent::AgentConfig config_;
  FakeClock clock_;
  FakeTransport transport_{clock_};
  FakeRunner runner_{clock_};
  agent::Log log_{""};
  json deployment_;
};

// The default deployment is installed once and the camera is rebooted through /bin/sh -c; the last
// report is proceeding/none, leaving the action open across the restart.
TEST_F(AgentTest, InstallsOnceAndRestarts) {
  const auto result = poll();
  EXPECT_EQ(result.outcome, agent::PollOutcome::kDone);
  EXPECT_TRUE(result.rebooting);
  EXPECT_EQ(runner_.installed, transport_.artifact);
  ASSERT_EQ(runner_.started.size(), 1u);
  EXPECT_EQ(runner_.ran.back(), (std::vector<std::string>{"/bin/sh", "-c", "reboot"}));
  EXPECT_EQ(transport_.executions().back(),
            (std::pair<std::string, std::string>{"proceeding", "none"}));
}

TEST_F(AgentTest, ForeignLinksGetNoRequestAndEndTheAction) {
  // Every kind of link that leads away from the server's origin.
  const struct {
    const char* name;
    std::function<void(AgentTest&)> arrange;
    bool closes;
  } cases[] = {
      {"deployment on another host",
       [](AgentTest& t) {
         t.transport_.answers[kBase] = poll_answer("https://evil.example:8443/x/deploymentBase/17");
       },
       true},
      {"deployment over http",
       [](AgentTest& t) {
         t.transport_.answers[kBase] =
             poll_answer("http://fleet.example:8443/DEFAULT/controller/v1/cam1/deploymentBase/17");
       },
       true},
      {"download on another host",
       [](AgentTest& t) { t.set_download("https://evil.example/upfw.bin"); }, true},
      {"download over http under an https server",
       [](AgentTest& t) {
         t.deployment_["deployment"]["chunks"][0]["artifacts"][0]["_links"] =
             json{{"download-http", {{"href", "http://fleet.example:8443/upfw.bin"}}}};
         t.transport_.answers[kBase + "/deploymentBase/17?c=1"] = t.deployment_.dump();
       },
       true},
      {"download on another port",
       [](AgentTest& t) { t.set_download("https://fleet.example:9443/upfw.bin"); }, true},
      {"cancel on another host",
       [](AgentTest& t) {
         t.transport_.answers[kBase] =
             json{
                 {"_links", {{"cancelAction", {{"href", "https://evil.example/cancelAction/18"}}}}}}
                 .dump();
       },
       false},
      {"configData on another host",
       [](AgentTest& t) {
         t.transport_.answers[kBase] =
             json{{"_links", {{"configData", {{"href", "https://evil.example/configData"}}}}}}
                 .dump();
       },
       false},
  };
  // Cases with closes false only require that no foreign URL is requested and no update starts.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // SetUp rebuilds the root and the default answers; the fakes' recorded vectors persist across
    // cases, so they are cleared by hand.
    TearDown();
    transport_.requests.clear();
    transport_.feedback.clear();
    runner_.started.clear();
    SetUp();
    c.arrange(*this);
    poll();
    // rfind from position 0 returns 0 only when the URL starts with kServer.
    for (const auto& url : transport_.urls()) EXPECT_EQ(url.rfind(kServer, 0), 0u) << url;
    EXPECT_TRUE(runner_.started.empty());
    if (c.closes) {
      ASSERT_FALSE(transport_.feedback.empty());
      EXPECT_EQ(transport_.executions().back(),
                (std::pair<std::string, std::string>{"closed", "failure"}));
      EXPECT_NE(transport_.details().find("not followed"), std::string::npos)
          << transport_.details();
    }
  }
}

TEST_F(AgentTest, ADownloadOriginGetsTheRequestWithoutTheToken) {
  // download_origins admits another origin for the artifact; the test expects the install to go
  // through.
  config_.download_origins = {"https://cdn.example"};
  set_download("https://cdn.example/upfw.bin");
  EXPECT_EQ(poll().outcome, agent::PollOutcome::kDone);
  EXPECT_EQ(runner_.installed, transport_.artifact);
  // The transport adds the token by origin; that it does so only for the
  // server is HttpClient's test.
}

TEST_F(AgentTest, NoInstallationStartsWithoutItsRecord) {
  // Without the state directory, the poll ends in kBadSetup before any download or update starts.
  std::filesystem::remove_all(root_ + "/var/lib/update-agent");
  EXPECT_EQ(poll().outcome, agent::PollOutcome::kBadSetup);
  EXPECT_TRUE(runner_.started.empty());
  EXPECT_FALSE(downloaded());
}

TEST_F(AgentTest, StallsLongerThanTheNetworkTimeoutAreResumedBeforeUpdateGivesUp) {
  // Two reads that each wait out network_timeout, then the rest: update,
  // given the agent's stream timeout, never sees its input silent for long.
  transport_.attempts = {
      Attempt{.bytes = 6000,
              .takes_s = 1,
              .end = {.status = 200, .error = "download: timed out"},
              .silent_s = 31},
      Attempt{.bytes = 6000,
              .takes_s = 1,
              .end = {.status = 206, .error = "download: timed out"},
              .silent_s = 31},
  };
  // Near 1, random_unit gives the longest pauses, the worst case for update's stream timeout.
  clock_.unit = 0.999;  // the longest pauses jitter allows
  EXPECT_EQ(poll().outcome, agent::PollOutcome::kDone);
  ASSERT_TRUE(runner_.child_started);
  EXPECT_EQ(runner_.installed, transport_.artifact);
  const std::string details = transport_.details();
  // Exactly five detail lines are expected, one of them about resuming with a Range request.
  EXPECT_EQ(std::count(details.begin(), details.end(), '\n'), 5) << details;
  EXPECT_NE(details.find("resuming with a Range request"), std::string::npos);
  // Only the reboot ran: no failure path invoked a command.
  EXPECT_TRUE(runner_.ran.size() == 1);  // the reboot: no failure
}

TEST_F(AgentTest, ADrippingDownloadIsEndedByTheAgent) {
  config_.resume_budget_s = 60;
  // 1 byte a second, for ever.
  for (int i = 0; i < 50; ++i)
    transport_.attempts.push_back(Attempt{.bytes = 20000, .takes_s = 20000, .end = {}, .piece = 1});
  poll();
  ASSERT_TRUE(runner_.child_started);
  // The agent must end the transfer itself, before update's own silence timeout fires.
  ASSERT_FALSE(runner_.child_timed_out);
  EXPECT_EQ(transport_.executions().back(),
            (std::pair<std::string, std::string>{"closed", "failure"}));
  EXPECT_NE(transport_.details().find("slower than 1024 bytes a second"), std::string::npos);
}

TEST_F(AgentTest, AProgressReportThatHangsDoesNotHoldTheDownload) {
  // update reports progress as it takes bytes; the server never answers
  // its posts. 2000 bytes a second, floor 1024 over 5 s windows.
  config_.network_timeout_s = 5;
  std::filesystem::create_directories(root_ + "/tmp/upfw");
  runner_.progress_file = root_ + "/tmp/upfw/progress";
  runner_.progress_of = transport_.artifact.size();
  transport_.brief_requests_hang = true;
  transport_.attempts = {Attempt{.bytes = SIZE_MAX, .takes_s = 10, .end = {}}};
  EXPECT_EQ(poll().outcome, agent::PollOutcome::kDone);
  EXPECT_EQ(runner_.installed, transport_.artifact);
  // Exactly one download request: the hanging post did not break the transfer into a resume.
  EXPECT_EQ(std::count_if(transport_.requests.begin(), transport_.requests.end(),
                          [](const auto& r) { return r[0] == "DOWNLOAD"; }),
            1);
  EXPECT_EQ(transport_.details().find("slower than"), std::string::npos) << transport_.details();
  // One post within the stream waited out its short deadline; the rest
  // of the transfer went on without progress.
  ASSERT_FALSE(transport_.brief_deadlines.empty());
  // The post's deadline must not exceed network_timeout_s of 5.
  EXPECT_LE(transport_.brief_deadlines.front(), 5u);
  // Only one brief post was made, however many progress updates the child wrote.
  EXPECT_EQ(transport_.brief_deadlines.size(), 1u);
  EXPECT_FALSE(runner_.child_timed_out);
  EXPECT_TRUE(runner_.ran.size() == 1);  // the reboot: no failure
}

TEST_F(AgentTest, AnOutageOfMinutesIsWaitedFor) {
  // Connection refused for about three minutes, then the link is back.
  transport_.attempts.push_back(Attempt{
      .bytes = 5000, .takes_s = 1, .end = {.status = 200, .error = "download: connection reset"}});
  for (int i = 0; i < 8; ++i)
    transport_.attempts.push_back(
        Attempt{.bytes = 0, .takes_s = 30, .end = {.status = 0, .error = "connect: timed out"}});
  EXPECT_EQ(poll().outcome, agent::PollOutcome::kDone);
  EXPECT_EQ(runner_.installed, transport_.artifact);
  EXPECT_FALSE(runner_.child_timed_out);
  // The clock started at 1000, so at least 180 s passed while the outage was waited out.
  EXPECT_GE(clock_.now_ - 1000, 180);
}

TEST_F(AgentTest, AClosingReportIsSentAgainUntilTakenAndTheActionRunsOnce) {
  // 64 zeros cannot match the artifact's digest, so the action ends in failure.
  deployment_["deployment"]["chunks"][0]["artifacts"][0]["hashes"]["sha256"] = std::string(64, '0');
  transport_.answers[kBase + "/deploymentBase/17?c=1"] = deployment_.dump();
  // The first three closing reports are refused; five polls give room for them to be retried.
  transport_.refuse_feedback = 3;
  for (int i = 0; i < 5; ++i) poll();
  // Retried reports must not redo the action: one update start and one download across all five
  // polls.
  EXPECT_EQ(runner_.started.size(), 1u);
  int downloads = 0;
  for (const auto& r : transport_.requests) downloads += r[0] == "DOWNLOAD";
  EXPECT_EQ(downloads, 1);
  EXPECT_EQ(transport_.executions().back(),
            (std::pair<std::string, std::string>{"closed", "failure"}));
  int closed = 0;
  for (const auto& e : transport_.executions()) closed += e.first == "closed";
  // Exactly one closing report was taken.
  EXPECT_EQ(closed, 1);
}

TEST_F(AgentTest, DeploymentsThatCannotBeCarriedOutAreClosedOnce) {
  const struct {
    const char* name;
    std::function<void(json&)> change;
    const char* reason;
  } cases[] = {
      {"download only", [](json& d) { d["deployment"]["update"] = "skip"; }, "download-only"},
      {"two artifacts",
       [](json& d) {
         auto& artifacts = d["deployment"]["chunks"][0]["artifacts"];
         artifacts.push_back(artifacts[0]);
       },
       "expected one image artifact"},
      {"no SHA-256", [](json& d) { d["deployment"]["chunks"][0]["artifacts"][0].erase("hashes"); },
       "has no SHA-256"},
      {"unknown handling", [](json& d) { d["deployment"]["download"] = "later"; },
       "not skip, attempt or forced"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    transport_.requests.clear();
    transport_.feedback.clear();
    SetUp();
    c.change(deployment_);
    transport_.answers[kBase + "/deploymentBase/17?c=1"] = deployment_.dump();
    // Two polls: the second must not report the same deployment again, so exactly one
    // closed/failure report is expected overall.
    EXPECT_EQ(poll().outcome, agent::PollOutcome::kDone);
    EXPECT_EQ(poll().outcome, agent::PollOutcome::kDone);
    EXPECT_EQ(transport_.executions(),
              (std::vector<std::pair<std::string, std::string>>{{"closed", "failure"}}));
    EXPECT_NE(transport_.details().find(c.reason), std::string::npos) << transport_.details();
    EXPECT_TRUE(runner_.started.empty());
  }
}

TEST_F(AgentTest, ACancelAfterTheActionEndedIsRejected) {
  // update "skip" closes the action on the first poll.
  deployment_["deployment"]["update"] = "skip";  // closed at once
  transport_.answers[kBase + "/deploymentBase/17?c=1"] = deployment_.dump();
  poll();
  // The next poll offers a cancel whose stopId names the action already closed; the expected
  // answer is rejected/none.
  transport_.answers[kBase] =
      json{{"_links", {{"cancelAction", {{"href", kBase + "/cancelAction/18"}}}}}}.dump();
  transport_.answers[kBase + "/cancelAction/18"] =
      R"({"id": "18", "cancelAction": {"stopId": "17"}})";
  poll();
  EXPECT_EQ(transport_.executions().back(),
            (std::pair<std::string, std::string>{"rejected", "none"}));
}

TEST_F(AgentTest, UpdateThatDoesNotStartIsReportedInItsOwnWords) {
  // An earlier run's result log stays where it is: it is not this run's.
  std::filesystem::create_directories(root_ + "/mnt/nand");
  // A result log left by an earlier run that claims success; it must not appear in this run's
  // report.
  write(root_ + "/mnt/nand/upfw.log",
        std::string("0\n") + std::string(254, '\0') + "update success!\n");
  // Status 127 and the child's error output are both expected in the details.
  runner_.update_status = 127;
  runner_.update_said = "update-agent: cannot start /usr/sbin/update\n";
  poll();
  EXPECT_EQ(transport_.executions().back(),
            (std::pair<std::string, std::string>{"closed", "failure"}));
  EXPECT_EQ(transport_.details().find("update success!"), std::string::npos)
      << transport_.details();
  EXPECT_NE(transport_.details().find("status 127"), std::string::npos);
  EXPECT_NE(transport_.details().find("cannot start /usr/sbin/update"), std::string::npos);
}

TEST_F(AgentTest, BackOffIsCappedAndEveryWaitJittered) {
  config_.poll_floor_s = 30;
  config_.poll_ceiling_s = 86399;
  config_.backoff_ceiling_s = 3600;
  agent::Agent agent(config_, transport_, clock_, runner_, log_);
  uint32_t backoff = 0;
  const agent::PollResult failed{
      .outcome = agent::PollOutcome::kServerError, .sleep_s = 0, .rebooting = false};
  std::vector<uint32_t> waits;
  // Failed polls double the wait from the floor, 30, 60 and so on up to 1920; 3840 is then capped
  // to 3600.
  clock_.unit = 0.5;  // the middle: no jitter
  for (int i = 0; i < 10; ++i) waits.push_back(agent.next_wait(failed, &backoff));
  EXPECT_EQ(waits, (std::vector<uint32_t>{30, 60, 120, 240, 480, 960, 1920, 3600, 3600, 3600}));
  // Jitter scales the capped 3600: unit 0 gives 0.8 × 3600 = 2880, and unit 0.999 just under 1.2 ×
  // 3600 = 4320, so 4319.
  for (const auto& [unit, expected] : {std::pair{0.0, 2880u}, std::pair{0.999, 4319u}}) {
    clock_.unit = unit;
    EXPECT_EQ(agent.next_wait(failed, &backoff), expected);
  }
  clock_.unit = 0.0;
  const agent::PollResult answered{
      .outcome = agent::PollOutcome::kDone, .sleep_s = 300, .rebooting = false};
  // An answered poll uses the server's 300 s, jittered at unit 0 to 0.8 × 300 = 240, and resets
  // backoff to 0.
  EXPECT_EQ(agent.next_wait(answered, &backoff), 240u);
  EXPECT_EQ(backoff, 0u);
}

// The daemon against a server that keeps failing, with the waits of the
// end-to-end suite (floor 1 s, ceiling 4 s): polls at 0, 1, 3, 7, 11 s…
// never closer than the jittered floor, nothing but polls, and a stop
// ends the wait under way.
TEST_F(AgentTest, TheDaemonBacksOffFromAFailingServerAndStopsMidWait) {
  const struct {
    const char* name;
    agent::HttpResponse answer;
  } cases[] = {
      {"token refused", {.status = 401, .error = {}, .body = {}}},
      {"forbidden", {.status = 403, .error = {}, .body = {}}},
      {"server down",
       {.status = 0, .error = "connect 127.0.0.1:1: Connection refused", .body = {}}},
      {"server error", {.status = 500, .error = {}, .body = {}}},
      {"not JSON", {.status = 200, .error = {}, .body = "<html>"}},
  };
  config_.poll_floor_s = 1;
  config_.poll_ceiling_s = 4;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    transport_.requests.clear();
    transport_.request_times.clear();
    transport_.failures[kBase] = c.answer;
    // A fresh clock for each case; the stop falls at 1008.5, inside the wait begun after the poll
    // at 1007.
    clock_ = FakeClock();
    clock_.stop_at = clock_.now_ + 8.5;  // within the wait after the fourth poll
    agent::Agent agent(config_, transport_, clock_, runner_, log_);
    EXPECT_EQ(agent.run_daemon(), 0);
    EXPECT_EQ(transport_.urls(), std::vector<std::string>(4, kBase));
    // Waits of 1, 2 and 4 s put polls at 1000, 1001, 1003 and 1007.
    EXPECT_EQ(transport_.request_times, (std::vector<double>{1000, 1001, 1003, 1007}));
    // The fourth sleep, 4 s from 1007, is cut short by the stop at 1008.5.
    EXPECT_EQ(clock_.sleeps, (std::vector<double>{1, 2, 4, 4}));
    // The stop ends the wait exactly at stop_at, not at the end of the sleep.
    EXPECT_EQ(clock_.now_, clock_.stop_at);
    EXPECT_TRUE(runner_.started.empty());
  }
}

// An hour of a server that is down leaves a handful of log lines, the last
// one counting the failures.
TEST_F(AgentTest, AnHourOfFailedPollsLeavesABoundedLog) {
  config_.poll_floor_s = 1;
  config_.poll_ceiling_s = 4;
  transport_.failures[kBase] = {
      .status = 0, .error = "connect 127.0.0.1:1: Connection refused", .body = {}};
  // An hour at a 4 s ceiling gives several hundred polls; more than 800 are required.
  clock_.stop_at = clock_.now_ + 3600;
  const std::string path = root_ + "/var/lib/update-agent/agent.log";
  agent::Log log(path);
  agent::Agent agent(config_, transport_, clock_, runner_, log);
  agent.run_daemon();
  const size_t polls = transport_.requests.size();
  ASSERT_GT(polls, 800u);
  std::ifstream file(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(file, line);) lines.push_back(line);
  ASSERT_GE(lines.size(), 3u);
  // The repeated line is written on its 1st, 2nd, 4th, 8th... occurrence. With 900 polls, log2
  // gives 9, allowing at most 2 + 9 + 1 = 12 lines.
  EXPECT_LE(lines.size(), 2 + static_cast<size_t>(std::log2(static_cast<double>(polls))) + 1);
  EXPECT_NE(lines.front().find("Connection refused"), std::string::npos);
  EXPECT_NE(lines.back().find("stopped"), std::string::npos);
  // The line before "stopped" must carry a repeat count.
  EXPECT_NE(lines[lines.size() - 2].find(" times)"), std::string::npos);
}

TEST(LogTest, ARepeatedLineIsWrittenThe1st2nd4th8thTime) {
  char pattern[] = "/tmp/agent-log-XXXXXX";
  const std::string directory = ::mkdtemp(pattern);
  {
    agent::Log log(directory + "/agent.log");
    // Nine identical lines: written at the 1st, 2nd, 4th and 8th, with the 9th not written.
    for (int i = 0; i < 9; ++i) log.line("poll: connect 127.0.0.1:1: Connection refused");
    log.line("stopped");
  }
  std::ifstream file(directory + "/agent.log");
  std::vector<std::string> ends;
  for (std::string line; std::getline(file, line);)
    ends.push_back(line.substr(line.find(": ") + 2));
  std::filesystem::remove_all(directory);
  EXPECT_EQ(ends, (std::vector<std::string>{
                      "poll: connect 127.0.0.1:1: Connection refused",
                      "poll: connect 127.0.0.1:1: Connection refused (2 times)",
                      "poll: connect 127.0.0.1:1: Connection refused (4 times)",
                      "poll: connect 127.0.0.1:1: Connection refused (8 times)", "stopped"}));
}

TEST_F(AgentTest, AnAgentStoppedMidInstallClosesTheActionInTheSameBoot) {
  agent::PendingAction pending;
  pending.id = std::string("17");
  pending.phase = agent::Phase::kInstalling;
  pending.old_slot = std::string("1");
  // The saved boot id equals /proc's "boot-1", so this reads as the same boot, interrupted during
  // installation.
  pending.boot_id = std::string("boot-1");
  write(root_ + "/var/lib/update-agent/pending", agent::pending_text(pending));
  std::filesystem::create_directories(root_ + "/mnt/nand");
  write(root_ + "/mnt/nand/upfw.log",
        std::string("-21\n") + std::string(252, '\0') + "update stream ended early!\n");
  poll();
  ASSERT_FALSE(transport_.feedback.empty());
  EXPECT_EQ(transport_.executions().front(),
            (std::pair<std::string, std::string>{"closed", "failure"}));
  EXPECT_NE(transport_.details().find("update stream ended early!"), std::string::npos);
  // The failure is reported from the log, and update is not started again.
  EXPECT_TRUE(runner_.started.empty());
}

// A confirmation link is followed only to the configured server, and its
// answer must be the action the link named: otherwise nothing is confirmed.
TEST_F(AgentTest, ConsentIsGivenOnlyToTheActionTheServerNamed) {
  // With automatic consent, the only guards are where the link points and which action the answer
  // names.
  config_.consent_auto = true;
  const std::string held = kBase + "/confirmationBase/17?c=1";
  const struct {
    const char* name;
    std::string link;
    std::string answer;
    std::vector<std::string> urls;
  } cases[] = {
      {"another host",
       "https://evil.example/DEFAULT/controller/v1/cam1/confirmationBase/17",
       "",
       {kBase}},
      {"another action", held, R"({"id": "18", "confirmation": {}})", {kBase, held}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    transport_.requests.clear();
    transport_.answers[kBase] = json{{"_links", {{"confirmationBase", {{"href", c.link}}}}}}.dump();
    transport_.answers[held] = c.answer;
    EXPECT_EQ(poll().outcome, agent::PollOutcome::kServerError);
    EXPECT_EQ(transport_.urls(), c.urls);
  }
}

// After the restart into slot 2, whose boot loader counts boots: the check
// (a command, or reaching the server) decides, update --mark-good or
// --mark-bad carries it out, and what the server hears says which and why.
struct TrialCase {
  const char* name = "";
  std::string health_check = {};  // empty: reaching the server is the check
  bool server_down = false;       // no report is taken
  std::map<std::string, std::pair<int, std::string>> outputs = {};  // of update and the check
  bool same_boot = false;  // the agent stopped during the trial and starts again
  std::vector<std::pair<std::string, std::string>> executions = {};
  std::string last_detail = {};
  std::optional<int> code = {};  // of the last report
  std::string marked = {};       // the update option run last
  bool rebooting = false;
};

class TrialTest : public AgentTest, public ::testing::WithParamInterface<TrialCase> {
 public:
  void SetUp() override {
    AgentTest::SetUp();
    // The kernel command line now names fs2, the slot the restart went to.
    write(root_ + "/proc/cmdline", "console=ttyAMA0 ubi.mtd=fs2\n");
    agent::PendingAction pending;
    pending.id = "17";
    pending.phase = GetParam().same_boot ? agent::Phase::kTrial : agent::Phase::kRebooting;
    pending.old_slot = "1";
    // Unless the agent stopped during the trial, the saved boot id differs from /proc's "boot-1",
    // which marks a new boot.
    pending.boot_id = GetParam().same_boot ? "boot-1" : "boot-0";
    pending.version = "40.7.0.81";
    write(root_ + "/var/lib/update-agent/pending", agent::pending_text(pending));
    runner_.outputs["update -v"] = {
        0,
        "fs2:(current)\n\tversion = 40.7.0.81\n"
        "Trial boot of slot 2: 1 boots so far, limit 3, falls back to slot 1\n"};
    for (const auto& [word, answer] : GetParam().outputs) runner_.outputs[word] = answer;
    config_.health_check = GetParam().health_check;
    if (GetParam().server_down) {
      // Only feedback for action 17 fails, so polls still reach the server while no report is
      // taken.
      transport_.failures[kBase + "/deploymentBase/17/feedback"] = {
          .status = 0, .error = "connect: Network is unreachable", .body = {}};
    }
  }
};

TEST_P(TrialTest, TheCheckDecidesAndTheServerIsTold) {
  const TrialCase& c = GetParam();
  const double started = clock_.now_;
  const auto result = poll();
  EXPECT_EQ(result.outcome, agent::PollOutcome::kDone);
  EXPECT_EQ(result.rebooting, c.rebooting);
  EXPECT_EQ(transport_.executions(), c.executions);
  ASSERT_FALSE(runner_.ran.empty());
  // The last command run must be update with the case's marking option.
  EXPECT_EQ(runner_.ran.back(), (std::vector<std::string>{"update", c.marked}));
  if (!transport_.feedback.empty()) {
    const json& last = transport_.feedback.back()["status"];
    EXPECT_EQ(last["details"].back(), c.last_detail);
    EXPECT_EQ(last.contains("code") ? std::optional<int>(last["code"].get<int>()) : std::nullopt,
              c.code);
  }
  const auto pending =
      agent::parse_pending(agent::read_file(root_ + "/var/lib/update-agent/pending").value_or(""));
  // The pending record must survive only when the camera restarts, to carry the outcome into the
  // next boot.
  EXPECT_EQ(pending.has_value(), c.rebooting);
  if (c.server_down) {
    // Asked again at the polling floor until health_timeout ran out, then
    // given up: the reason waits for the report after the restart.
    EXPECT_GE(clock_.now_ - started, 300);
    // At most 12 requests over at least 300 s: the retries were paced by the polling floor.
    EXPECT_LE(transport_.requests.size(), 12u);
    ASSERT_TRUE(pending);
    EXPECT_EQ(pending->given_up, "the server was not reached from slot 2 within 300 s");
  }
}

const std::pair<std::string, std::string> kProceeding{"proceeding", "none"};

// Each case becomes a test named after its name field.
INSTANTIATE_TEST_SUITE_P(
    Cases, TrialTest,
    ::testing::Values(
        TrialCase{
            .name = "NoCheckServerReached",
            .executions = {kProceeding, {"closed", "success"}},
            .last_detail = "the server was reached from slot 2; the trial ended: slot 2 stays",
            .code = 0,
            .marked = "--mark-good"},
        TrialCase{.name = "NoCheckServerUnreachable",
                  .server_down = true,
                  .marked = "--mark-bad",
                  .rebooting = true},
        TrialCase{.name = "CheckTimesOut",
                  .health_check = "sleep 1000",
                  .outputs = {{"sleep 1000", {128 + 9, ""}}},
                  .executions = {kProceeding, kProceeding},
                  .last_detail = "the health check 'sleep 1000' did not end within 300 s: update "
                                 "--mark-bad, back to slot 1",
                  .marked = "--mark-bad",
                  .rebooting = true},
        TrialCase{
            .name = "MarkGoodRefused",
            .health_check = "true",
            .outputs = {{"--mark-good",
                         {1, "Slot 2 is on trial but slot 1 is running: not marked good.\n"}}},
            .executions = {kProceeding, {"closed", "failure"}},
            .last_detail = "update --mark-good ended with status 1: Slot 2 is on trial but "
                           "slot 1 is running: not marked good.",
            .code = 1,
            .marked = "--mark-good"},
        TrialCase{
            .name = "MarkBadRefused",
            .health_check = "exit 3",
            .outputs = {{"exit 3", {3, ""}},
                        {"--mark-bad",
                         {255, "altbootcmd names no slot to go back to: nothing changed.\n"}}},
            .executions = {kProceeding, kProceeding, {"closed", "failure"}},
            .last_detail = "update --mark-bad ended with status 255: altbootcmd names no "
                           "slot to go back to: nothing changed.",
            .code = 255,
            .marked = "--mark-bad"},
        TrialCase{.name = "AgentStoppedDuringTheTrial",
                  .health_check = "true",
                  .same_boot = true,
                  .executions = {{"closed", "success"}},
                  .last_detail = "the health check passed; the trial ended: slot 2 stays",
                  .code = 0,
                  .marked = "--mark-good"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
