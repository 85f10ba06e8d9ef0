// One installation: the artifact streamed into `update -u -`, resumed with
// Range requests within the resume budget, its last bytes held until the
// SHA-256 matched, and the outcome put in this run's own words.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>

#include "agent/agent.h"
#include "agent/held_stream.h"
#include "agent/system.h"
#include "agent/update_files.h"

namespace agent {
namespace {

// What waits for the SHA-256: enough that `update` cannot have the image's
// last payload whole before the digest matched.
constexpr size_t kHeldBytes = 4096;
// How often the progress file is read during an installation.
constexpr double kProgressInterval_s = 0.5;
// Progress is posted while the artifact streams, which waits meanwhile:
// each post gets this long at most, and after one that failed the next
// waits this long, so a server that is slow to take reports costs the
// transfer a few seconds a minute at worst.
constexpr uint32_t kProgressDeadline_s = 5;
constexpr double kProgressQuiet_s = 60;
// The longest pause between two resumes of a download.
constexpr uint32_t kMaxResumePause_s = 30;

Feedback proceeding(std::vector<std::string> details, uint32_t percent = 0, uint32_t of = 0) {
  return feedback_of("proceeding", "none", std::move(details), percent, of);
}

// A file's last change: whether this run of update wrote it.
int64_t changed_ns(const std::string& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return -1;
  return status.st_mtim.tv_sec * 1000000000LL + status.st_mtim.tv_nsec +
         static_cast<int64_t>(status.st_ino) * 7 + status.st_size;
}

struct Progress {
  std::string stage;
  std::string partition;
  int percent = -1;
};

Progress read_progress(const std::string& path) {
  Progress progress;
  const auto text = read_file(path);
  const auto line = text ? nlohmann::json::parse(*text, nullptr, false) : nlohmann::json();
  if (!line.is_object()) return progress;
  const auto text_of = [&line](const char* name) {
    const auto found = line.find(name);
    return found != line.end() && found->is_string() ? found->get<std::string>() : std::string();
  };
  progress.stage = text_of("stage");
  progress.partition = text_of("partition");
  const auto percent = line.find("percent");
  if (percent != line.end() && percent->is_number_integer()) {
    progress.percent = static_cast<int>(std::clamp<int64_t>(percent->get<int64_t>(), 0, 100));
  }
  return progress;
}

}  // namespace

PollOutcome Agent::install(const Deployment& deployment, const Artifact& artifact,
                           bool* rebooting) {
  const std::string& id = deployment.id;
  const std::string name = printable(artifact.filename);
  const std::string url = !artifact.https_url.empty() ? artifact.https_url : artifact.http_url;
  if (url.empty()) {
    fail(id, {"artifact " + name + " has no download link"});
    return PollOutcome::kDone;
  }
  if (links_.download(url) == LinkPolicy::Download::kRefused) {
    fail(id, {"the download link '" + printable(url) +
              "' leads neither to the configured server nor to a download_origin over "
              "HTTPS: not followed"});
    return PollOutcome::kDone;
  }
  PendingAction action;
  action.id = id;
  action.phase = Phase::kInstalling;
  action.old_slot = current_slot();
  action.boot_id = boot_id();
  action.version = deployment.version;
  // Without a record that outlives a power cut, the outcome of an
  // interrupted installation could never be reported: do not start one.
  if (!save_pending(action)) return PollOutcome::kBadSetup;
  log_.line("action " + id + ": installing " + name + " (" + std::to_string(artifact.size) +
            " bytes)");
  reports_.send(id, proceeding({"downloading " + name + " into update"}));

  const std::string result_log = config_.path(kResultLog);
  const std::string progress_path = config_.path(kUpdateProgress);
  const int64_t log_before = changed_ns(result_log);
  const int64_t progress_before = changed_ns(progress_path);
  std::string error;
  std::unique_ptr<Child> update = runner_.start(
      update_command({"-u", "-", "--stream-timeout", std::to_string(stream_timeout(config_))}),
      &error);
  if (!update) {
    drop_pending();
    fail(id, {"cannot start " + printable(config_.update_command) + ": " + error});
    return PollOutcome::kDone;
  }
  int write_error = 0;
  HeldStream held(artifact.size, kHeldBytes,
                  [&](const uint8_t* data, size_t size) { return update->write(data, size); });

  // Progress as this run of update writes it: stage changes and every
  // tenth, a few dozen reports, far within the server's quota per action.
  Progress reported;
  double next_look = 0;
  const uint32_t progress_deadline = std::min(kProgressDeadline_s, config_.network_timeout_s);
  const auto report_progress = [&]() {
    if (clock_.now() < next_look) return;
    next_look = clock_.now() + kProgressInterval_s;
    if (changed_ns(progress_path) == progress_before) return;
    const Progress now = read_progress(progress_path);
    if (now.percent < 0 || (now.stage == reported.stage && now.partition == reported.partition &&
                            now.percent / 10 == reported.percent / 10)) {
      return;
    }
    reported = now;
    std::string line = printable(now.stage);
    if (!now.partition.empty()) line += " " + printable(now.partition);
    line += ": " + std::to_string(now.percent) + " %";
    if (!reports_.send_briefly(id, proceeding({line}, static_cast<uint32_t>(now.percent), 100),
                               progress_deadline)) {
      next_look = clock_.now() + kProgressQuiet_s;
    }
  };

  // The floor rate: over each network_timeout, at least min_rate bytes a
  // second, else the link is dropped and the download resumed.
  const double window = config_.network_timeout_s;
  double window_start = 0;
  uint64_t window_bytes = 0;
  bool too_slow = false;
  const DownloadSink sink = [&](const uint8_t* data, size_t size) {
    write_error = held.add(data, size);
    // The time a report takes is the server's, not the link's: it does
    // not count against the floor rate.
    const double before_report = clock_.now();
    report_progress();
    window_start += clock_.now() - before_report;
    if (write_error != 0) return false;
    window_bytes += size;
    const double now = clock_.now();
    if (now - window_start >= window) {
      if (config_.min_rate != 0 &&
          static_cast<double>(window_bytes) < config_.min_rate * (now - window_start)) {
        too_slow = true;
        return false;
      }
      window_start = now;
      window_bytes = 0;
    }
    return true;
  };

  std::string transfer_error;
  const double budget_end = clock_.now() + config_.resume_budget_s;
  for (uint32_t attempt = 0;; ++attempt) {
    const uint64_t offset = held.received();
    window_start = clock_.now();
    window_bytes = 0;
    too_slow = false;
    const DownloadResult got = transport_.download(url, offset, sink);
    if (got.complete || (got.sink_stopped && !too_slow)) break;
    transfer_error = too_slow ? "slower than " + std::to_string(config_.min_rate) +
                                    " bytes a second for " +
                                    std::to_string(config_.network_timeout_s) + " s"
                              : got.error;
    // A refusal (the server ignores Range, 404) does not get better by asking again.
    const bool retriable = too_slow || got.status == 0 || got.status == 206 || got.status == 200 ||
                           got.status == 429 || got.status >= 500;
    const uint32_t pause =
        jittered(std::min(kMaxResumePause_s, 1u << std::min(attempt, 5u)), clock_.random_unit());
    if (!retriable || (offset != 0 && got.status == 200) || attempt >= config_.download_retries ||
        clock_.now() + pause > budget_end || clock_.stopped()) {
      break;
    }
    const std::string line = "download stopped at byte " + std::to_string(held.received()) + " (" +
                             transfer_error + "); resuming with a Range request in " +
                             std::to_string(pause) + " s";
    log_.line("action " + id + ": " + line);
    reports_.send(id, proceeding({line}));
    transfer_error.clear();
    if (!clock_.sleep(pause)) {
      transfer_error = "the agent was stopped";
      break;
    }
  }

  int digest_result = 0;
  if (transfer_error.empty() && write_error == 0) digest_result = held.finish(artifact.sha256);
  // The end of the stream: update either has the whole image or fails on
  // its early end before it switches.
  const int status = update->finish();
  report_progress();
  // This run's words only: its standard error, and the result log when it
  // wrote one.
  const std::string said = last_line(update->error_output());
  const bool logged = changed_ns(result_log) != log_before;
  std::string message;
  if (logged) message = result_message(result_log);
  if (message.empty()) message = said.empty() ? "no result" : said;
  message = "update: " + printable(message);

  if (status == 75) {
    drop_pending();
    log_.line("action " + id + ": another installation is running; trying at the next poll");
    return PollOutcome::kBusy;
  }
  std::vector<std::string> why;
  if (write_error == -EFBIG) {
    why = {"the artifact carries more than " + std::to_string(HeldStream::kMaxTrailer) +
           " bytes after its image's last payload, which cannot be held until its SHA-256 is "
           "known: not installed"};
  } else if (!transfer_error.empty()) {
    why = {"download of " + name + " failed after " + std::to_string(held.received()) + " of " +
           std::to_string(artifact.size) + " bytes: " + transfer_error};
  } else if (digest_result == -EBADMSG) {
    why = {"the artifact's SHA-256 is " + held.digest() + ", the server announced " +
           artifact.sha256 + ": not installed"};
  } else if (digest_result == -EMSGSIZE) {
    why = {"the artifact is not " + std::to_string(artifact.size) + " bytes long"};
  } else if (status == 127 && !logged) {
    why = {"update did not start (status 127): " + printable(said.empty() ? "no message" : said)};
  } else if (status != 0) {
    why = {"update ended with status " + std::to_string(status) + ": " +
           message.substr(sizeof "update: " - 1)};
  }
  if (!why.empty()) {
    if (why[0].rfind("update ", 0) != 0) why.push_back(message);
    drop_pending();
    fail(id, why, status);
    return PollOutcome::kDone;
  }
  action.phase = Phase::kRebooting;
  save_pending(action);
  const bool restart_now = config_.reboot == RebootPolicy::kNow;
  log_.line("action " + id + ": installed; " +
            (restart_now ? "restarting" : "the new firmware runs after the next restart"));
  Feedback installed = proceeding(
      {message.substr(sizeof "update: " - 1),
       restart_now ? "restarting into the new slot" : "installed; waiting for a restart"},
      100, 100);
  installed.code = status;
  reports_.send(id, installed);
  if (restart_now) {
    const int reboot_status = runner_.run({"/bin/sh", "-c", config_.reboot_command}, 120, nullptr);
    if (reboot_status != 0) {
      log_.line("reboot command '" + config_.reboot_command + "' failed (" +
                std::to_string(reboot_status) + ")");
    } else {
      *rebooting = true;
    }
  }
  return PollOutcome::kDone;
}

}  // namespace agent
