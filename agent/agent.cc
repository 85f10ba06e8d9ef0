#include "agent/agent.h"

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>
#include <sstream>

#include "agent/held_stream.h"
#include "agent/system.h"
#include "agent/version.h"

namespace agent {
namespace {

// What waits for the SHA-256: enough that `update` cannot have the image's
// last payload whole before the digest matched.
constexpr size_t kHeldBytes = 4096;
// How often the progress file is read during an installation.
constexpr double kProgressInterval_s = 0.5;
// The first wait before a dropped download is continued; it grows with
// each attempt.
constexpr uint32_t kRetryPause_s = 1;

// The configured update command's words, then `arguments`.
std::vector<std::string> command(const std::string& configured,
                                 std::initializer_list<std::string> arguments) {
  std::vector<std::string> words;
  std::istringstream split(configured);
  for (std::string word; split >> word;) words.push_back(word);
  words.insert(words.end(), arguments);
  return words;
}

bool is_success(int status) { return status >= 200 && status < 300; }

Feedback feedback_of(std::string execution, std::string finished, std::vector<std::string> details,
                     uint32_t percent = 0, uint32_t of = 0) {
  Feedback feedback;
  feedback.execution = std::move(execution);
  feedback.finished = std::move(finished);
  feedback.details = std::move(details);
  feedback.progress_cnt = percent;
  feedback.progress_of = of;
  return feedback;
}

// The progress file's line, as update writes it.
struct Progress {
  std::string stage;
  std::string partition;
  int percent = 0;
};

std::optional<Progress> read_progress(const std::string& path) {
  const auto text = read_file(path);
  if (!text) return std::nullopt;
  const auto line = nlohmann::json::parse(*text, nullptr, false);
  if (!line.is_object()) return std::nullopt;
  Progress progress;
  progress.stage = line.value("stage", "");
  progress.partition = line.value("partition", "");
  progress.percent = line.value("percent", 0);
  return progress;
}

// The message record of the result log (its second 256 bytes), without its
// line end.
std::string result_message(const std::string& path) {
  const auto log = read_file(path);
  if (!log || log->size() <= 256) return {};
  std::string message = log->substr(256).c_str();
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.pop_back();
  return message;
}

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '\0')) {
    text.pop_back();
  }
  return text;
}

// update -v: "uboot:", "fs1:(current)" lines, each followed by
// "\tversion = X"; the first line ends with the tool's version.
void add_versions(const std::string& report, std::map<std::string, std::string>* attributes) {
  std::istringstream lines(report);
  std::string line;
  std::string partition;
  bool first = true;
  while (std::getline(lines, line)) {
    if (first) {
      first = false;
      const auto colon = line.rfind(": ");
      if (colon != std::string::npos)
        (*attributes)["update_version"] = trimmed(line.substr(colon + 2));
      continue;
    }
    if (!line.empty() && line[0] != '\t' && line.find(':') != std::string::npos) {
      partition = line.substr(0, line.find(':'));
    } else if (line.rfind("\tversion = ", 0) == 0 && !partition.empty()) {
      (*attributes)[partition + "_version"] = trimmed(line.substr(11));
    }
  }
}

}  // namespace

Agent::Agent(const AgentConfig& config, HttpClient& http, Log& log)
    : config_(config), http_(http), log_(log) {}

std::string Agent::controller_id() {
  if (!controller_id_.empty()) return controller_id_;
  if (!config_.controller_id.empty()) return controller_id_ = config_.controller_id;
  std::string shown;
  run_capture(command(config_.update_command, {"--show"}), &shown);
  std::istringstream lines(shown);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("sn=", 0) == 0) controller_id_ = trimmed(line.substr(3));
  }
  return controller_id_;
}

std::string Agent::base_url() {
  std::string server = config_.server;
  while (!server.empty() && server.back() == '/') server.pop_back();
  return server + "/" + config_.tenant + "/controller/v1/" + controller_id();
}

std::string Agent::boot_id() const {
  const auto text = read_file(config_.path("/proc/sys/kernel/random/boot_id"));
  return text ? trimmed(*text) : std::string();
}

std::string Agent::current_slot() const {
  const auto text = read_file(config_.path("/proc/cmdline"));
  return text ? running_slot(*text) : std::string();
}

std::optional<PendingAction> Agent::load_pending() {
  const auto text = read_file(pending_path());
  if (!text) return std::nullopt;
  auto pending = parse_pending(*text);
  if (!pending) log_.line("ignoring " + pending_path() + ": not a pending action");
  return pending;
}

bool Agent::save_pending(const PendingAction& action) {
  const int failed = write_file_atomically(pending_path(), pending_text(action), 0600);
  if (failed != 0) log_.line("cannot write " + pending_path() + ": " + errno_text(failed));
  return failed == 0;
}

void Agent::drop_pending() {
  if (int failed = remove_file(pending_path()); failed != 0) {
    log_.line("cannot remove " + pending_path() + ": " + errno_text(failed));
  }
}

PollOutcome Agent::judge(const char* what, const HttpResponse& response) {
  if (is_success(response.status)) return PollOutcome::kDone;
  if (response.status == 0) {
    log_.line(std::string(what) + ": " + response.error);
    return PollOutcome::kServerError;
  }
  if (response.status == 401 || response.status == 403) {
    log_.line(std::string(what) + ": the server refused the credentials (HTTP " +
              std::to_string(response.status) + "): check target_token or gateway_token");
    return PollOutcome::kRefused;
  }
  log_.line(std::string(what) + ": HTTP " + std::to_string(response.status) +
            (response.status == 404 ? " (unknown controller id or action)" : ""));
  return PollOutcome::kServerError;
}

bool Agent::send_feedback(const std::string& id, const Feedback& feedback) {
  const HttpResponse answer = http_.request(
      "POST", base_url() + "/deploymentBase/" + id + "/feedback", feedback_json(feedback));
  if (answer.status == 404 || answer.status == 410) {
    log_.line("action " + id + " no longer exists at the server");
    return true;
  }
  return judge("feedback", answer) == PollOutcome::kDone;
}

PollResult Agent::poll_once() {
  PollResult result;
  if (controller_id().empty()) {
    log_.line("no controller_id in the configuration and no serial number (sn) on the camera");
    result.outcome = PollOutcome::kBadSetup;
    return result;
  }
  auto pending = load_pending();
  if (pending && pending->phase != Phase::kDeferred) {
    const std::string now = boot_id();
    // Same boot: the camera has not restarted since the installation.
    const bool restarted = pending->boot_id.empty() || now.empty() || now != pending->boot_id;
    if (restarted) {
      result.outcome = report_after_reboot(*pending);
      if (result.outcome != PollOutcome::kDone) return result;
      pending.reset();
    }
  }
  const HttpResponse poll = http_.request("GET", base_url(), "");
  result.outcome = judge("poll", poll);
  if (result.outcome != PollOutcome::kDone) return result;
  std::string error;
  const auto answer = parse_poll(poll.body, &error);
  if (!answer) {
    log_.line("poll: " + error);
    result.outcome = PollOutcome::kServerError;
    return result;
  }
  result.sleep_s = answer->sleep_s;
  if (!answer->cancel_href.empty()) {
    result.outcome = handle_cancel(answer->cancel_href, pending);
  } else if (!answer->deployment_href.empty()) {
    result.outcome = handle_deployment(answer->deployment_href, pending, &result.rebooting);
  } else if (pending && pending->phase == Phase::kDeferred) {
    drop_pending();  // the server withdrew it
  }
  if (!answer->config_data_href.empty() && !result.rebooting) {
    send_config_data(answer->config_data_href);
  }
  return result;
}

PollOutcome Agent::report_after_reboot(const PendingAction& pending) {
  const std::string slot = current_slot();
  Feedback feedback = feedback_of("closed", "failure", {});
  if (!slot.empty() && slot != pending.old_slot) {
    feedback.finished = "success";
    feedback.details = {"running " + pending.version + " from slot " + slot};
  } else {
    feedback.finished = "failure";
    feedback.details = {pending.phase == Phase::kInstalling
                            ? "the installation was interrupted (power lost or restarted); the "
                              "camera runs the old slot " +
                                  slot
                            : "the camera came back on the old slot " + slot};
  }
  log_.line("action " + pending.id + ": " + feedback.finished + ": " + feedback.details[0]);
  if (!send_feedback(pending.id, feedback)) return PollOutcome::kServerError;
  drop_pending();
  return PollOutcome::kDone;
}

PollOutcome Agent::handle_cancel(const std::string& href,
                                 const std::optional<PendingAction>& pending) {
  const HttpResponse answer = http_.request("GET", href, "");
  if (PollOutcome outcome = judge("cancel request", answer); outcome != PollOutcome::kDone) {
    return outcome;
  }
  std::string error;
  const auto cancel = parse_cancel(answer.body, &error);
  if (!cancel) {
    log_.line("cancel request: " + error);
    return PollOutcome::kServerError;
  }
  // Once update has written anything, the action can only run to its end.
  const bool too_late =
      pending && pending->id == cancel->stop_id && pending->phase != Phase::kDeferred;
  Feedback feedback =
      feedback_of(too_late ? "rejected" : "closed", too_late ? "none" : "success", {});
  feedback.details = {too_late ? "action " + cancel->stop_id + " is already installed"
                               : "action " + cancel->stop_id + " withdrawn before installing"};
  log_.line("cancel of action " + cancel->stop_id + ": " + (too_late ? "rejected" : "accepted"));
  const HttpResponse sent = http_.request(
      "POST", base_url() + "/cancelAction/" + cancel->id + "/feedback", feedback_json(feedback));
  if (PollOutcome outcome = judge("cancel feedback", sent); outcome != PollOutcome::kDone) {
    return outcome;
  }
  if (!too_late && pending && pending->id == cancel->stop_id) drop_pending();
  return PollOutcome::kDone;
}

PollOutcome Agent::handle_deployment(const std::string& href,
                                     const std::optional<PendingAction>& pending, bool* rebooting) {
  const HttpResponse answer = http_.request("GET", href, "");
  if (PollOutcome outcome = judge("deployment", answer); outcome != PollOutcome::kDone) {
    return outcome;
  }
  std::string error;
  const auto deployment = parse_deployment(answer.body, &error);
  if (!deployment) {
    log_.line("deployment: " + error);
    return PollOutcome::kServerError;
  }
  if (pending && pending->id == deployment->id && pending->phase != Phase::kDeferred) {
    log_.line("action " + deployment->id + " is installed and waits for the restart");
    return PollOutcome::kDone;
  }
  // The image goes straight into update, so a download that may run but an
  // install that may not waits with it.
  std::string waiting;
  if (deployment->download == Handling::kSkip || deployment->update == Handling::kSkip) {
    waiting = "the server asks to skip this update for now";
  } else if (!deployment->window_open) {
    waiting = "waiting for the maintenance window";
  }
  if (!waiting.empty()) {
    if (!pending || pending->id != deployment->id || pending->waiting != waiting) {
      log_.line("action " + deployment->id + ": " + waiting);
      if (!send_feedback(deployment->id, feedback_of("scheduled", "none", {waiting}))) {
        return PollOutcome::kServerError;
      }
      PendingAction deferred;
      deferred.id = deployment->id;
      deferred.waiting = waiting;
      save_pending(deferred);
    }
    return PollOutcome::kDone;
  }
  const auto fail = [&](const std::string& why) {
    log_.line("action " + deployment->id + ": " + why);
    send_feedback(deployment->id, feedback_of("closed", "failure", {why}));
    return PollOutcome::kDone;
  };
  if (deployment->artifacts.size() != 1) {
    return fail("expected one image artifact, the deployment has " +
                std::to_string(deployment->artifacts.size()));
  }
  return install(*deployment, deployment->artifacts[0], rebooting);
}

PollOutcome Agent::install(const Deployment& deployment, const Artifact& artifact,
                           bool* rebooting) {
  const std::string& id = deployment.id;
  const bool plain_server = config_.server.rfind("http://", 0) == 0;
  const std::string url =
      !artifact.https_url.empty() ? artifact.https_url : (plain_server ? artifact.http_url : "");
  const auto closed_failure = [&](std::vector<std::string> details) {
    log_.line("action " + id + ": failure: " + details[0]);
    send_feedback(id, feedback_of("closed", "failure", details));
  };
  if (url.empty()) {
    closed_failure({"artifact " + artifact.filename + " has no HTTPS download link"});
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
  log_.line("action " + id + ": installing " + artifact.filename + " (" +
            std::to_string(artifact.size) + " bytes)");
  send_feedback(
      id, feedback_of("proceeding", "none", {"downloading " + artifact.filename + " into update"}));

  // update waits for the stream across every retry of the download.
  const uint32_t stream_timeout_s = config_.network_timeout_s * (config_.download_retries + 2) + 30;
  std::string error;
  Process update =
      start_process(command(config_.update_command,
                            {"-u", "-", "--stream-timeout", std::to_string(stream_timeout_s)}),
                    true, &error);
  if (update.pid < 0) {
    drop_pending();
    closed_failure({"cannot start " + config_.update_command + ": " + error});
    return PollOutcome::kDone;
  }
  int write_error = 0;
  HeldStream held(artifact.size, kHeldBytes, [&](const uint8_t* data, size_t size) {
    return write_all(update.input.get(), data, size);
  });

  const std::string progress_path = config_.path("/tmp/upfw/progress");
  Progress reported;
  double next_look = 0;
  const auto report_progress = [&]() {
    if (monotonic_seconds() < next_look) return;
    next_look = monotonic_seconds() + kProgressInterval_s;
    const auto now = read_progress(progress_path);
    if (!now) return;
    // Stage changes and every tenth: a few dozen entries, far within the
    // server's quota of statuses per action.
    if (now->stage == reported.stage && now->partition == reported.partition &&
        now->percent / 10 == reported.percent / 10) {
      return;
    }
    reported = *now;
    std::string line = now->stage;
    if (!now->partition.empty()) line += " " + now->partition;
    line += ": " + std::to_string(now->percent) + " %";
    send_feedback(id, feedback_of("proceeding", "none", {line},
                                  static_cast<uint32_t>(std::max(0, now->percent)), 100));
  };
  const DownloadSink sink = [&](const uint8_t* data, size_t size) {
    write_error = held.add(data, size);
    report_progress();
    return write_error == 0;
  };

  std::string transfer_error;
  for (uint32_t attempt = 0;; ++attempt) {
    const uint64_t offset = held.received();
    const DownloadResult got = http_.download(url, offset, sink);
    if (got.complete || got.sink_stopped) break;
    transfer_error = got.error;
    // A refusal (the server ignores Range, 404) does not get better by asking again.
    const bool retriable = got.status == 0 || got.status == 206 || got.status == 200 ||
                           got.status == 429 || got.status >= 500;
    if (!retriable || (offset != 0 && got.status == 200) || attempt >= config_.download_retries ||
        stop_requested()) {
      break;
    }
    log_.line("download stopped at byte " + std::to_string(held.received()) + " (" + got.error +
              "); continuing with a Range request, attempt " + std::to_string(attempt + 1) +
              " of " + std::to_string(config_.download_retries));
    transfer_error.clear();
    sleep_unless_stopped(kRetryPause_s * (attempt + 1));
  }

  int digest_result = 0;
  if (transfer_error.empty() && write_error == 0) digest_result = held.finish(artifact.sha256);
  // The end of the stream: update either has the whole image or fails on
  // its early end before it switches.
  update.input.reset();
  const int status = wait_process(update.pid);
  report_progress();
  const std::string message = result_message(config_.path("/mnt/nand/upfw.log"));

  if (status == 75) {
    drop_pending();
    log_.line("action " + id + ": another installation is running; trying at the next poll");
    return PollOutcome::kBusy;
  }
  if (write_error == -EFBIG) {
    drop_pending();
    closed_failure({"the artifact carries more than " + std::to_string(HeldStream::kMaxTrailer) +
                        " bytes after its image's last payload, which cannot be held until its "
                        "SHA-256 is known: not installed",
                    "update: " + message});
    return PollOutcome::kDone;
  }
  if (!transfer_error.empty()) {
    drop_pending();
    closed_failure({"download of " + artifact.filename + " failed after " +
                        std::to_string(held.received()) + " of " + std::to_string(artifact.size) +
                        " bytes: " + transfer_error,
                    "update: " + message});
    return PollOutcome::kDone;
  }
  if (digest_result == -EBADMSG || digest_result == -EMSGSIZE) {
    drop_pending();
    closed_failure({digest_result == -EBADMSG
                        ? "the artifact's SHA-256 is " + held.digest() + ", the server announced " +
                              artifact.sha256 + ": not installed"
                        : "the artifact is not " + std::to_string(artifact.size) + " bytes long",
                    "update: " + message});
    return PollOutcome::kDone;
  }
  if (status != 0) {
    drop_pending();
    closed_failure({"update ended with status " + std::to_string(status) + ": " + message});
    return PollOutcome::kDone;
  }
  action.phase = Phase::kRebooting;
  save_pending(action);
  const bool restart_now = config_.reboot == RebootPolicy::kNow;
  log_.line("action " + id + ": installed; " +
            (restart_now ? "restarting" : "the new firmware runs after the next restart"));
  send_feedback(id, feedback_of("proceeding", "none",
                                {message, restart_now ? "restarting into the new slot"
                                                      : "installed; waiting for a restart"},
                                100, 100));
  if (restart_now) {
    Process reboot = start_process({"/bin/sh", "-c", config_.reboot_command}, false, &error);
    const int reboot_status = reboot.pid < 0 ? -1 : wait_process(reboot.pid);
    if (reboot_status != 0) {
      log_.line("reboot command '" + config_.reboot_command + "' failed (" +
                std::to_string(reboot_status) + ")");
    } else {
      *rebooting = true;
    }
  }
  return PollOutcome::kDone;
}

void Agent::send_config_data(const std::string& href) {
  std::map<std::string, std::string> attributes;
  std::string report;
  run_capture(command(config_.update_command, {"-v"}), &report);
  add_versions(report, &attributes);
  attributes["slot"] = current_slot();
  attributes["agent_version"] = kAgentVersion;
  if (const auto sensor = read_file(config_.path("/tmp/sensor_type"))) {
    attributes["hw_sensor"] = trimmed(*sensor);
  }
  if (const auto cpuinfo = read_file(config_.path("/proc/cpuinfo"))) {
    std::istringstream lines(*cpuinfo);
    std::string line;
    // The SoC's name where the kernel gives one, else the core's.
    std::string hardware;
    std::string model;
    while (std::getline(lines, line)) {
      const auto colon = line.find(':');
      if (colon == std::string::npos || colon + 2 > line.size()) continue;
      if (line.rfind("Hardware", 0) == 0) hardware = trimmed(line.substr(colon + 2));
      if (line.rfind("model name", 0) == 0 && model.empty())
        model = trimmed(line.substr(colon + 2));
    }
    if (!hardware.empty() || !model.empty())
      attributes["hw_cpu"] = hardware.empty() ? model : hardware;
  }
  judge("configData", http_.request("PUT", href, config_data_json(attributes)));
}

int Agent::run_daemon() {
  uint32_t backoff_s = 0;
  while (!stop_requested()) {
    const PollResult result = poll_once();
    uint32_t wait_s = config_.poll_ceiling_s;
    switch (result.outcome) {
      case PollOutcome::kDone:
        backoff_s = 0;
        wait_s = std::clamp(result.sleep_s, config_.poll_floor_s, config_.poll_ceiling_s);
        break;
      case PollOutcome::kServerError:
      case PollOutcome::kRefused:
      case PollOutcome::kBusy:
        backoff_s =
            backoff_s == 0 ? config_.poll_floor_s : std::min(backoff_s * 2, config_.poll_ceiling_s);
        wait_s = backoff_s;
        break;
      case PollOutcome::kBadSetup:
        wait_s = config_.poll_ceiling_s;
        break;
    }
    if (result.rebooting) {
      // The camera goes down; nothing is polled meanwhile.
      while (sleep_unless_stopped(config_.poll_ceiling_s)) {
      }
      break;
    }
    sleep_unless_stopped(wait_s);
  }
  log_.line("stopped");
  return 0;
}

}  // namespace agent
