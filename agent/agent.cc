/*
 * Runs one poll of the update server, carries out the one action it asks for, and repeats those
 * polls with back-off in the daemon loop. poll_once first resends stored reports and settles any
 * pending action left by an earlier installation, comparing the recorded boot id with the current
 * one. It then fetches the controller resource and passes its link to the cancel, confirmation or
 * deployment handler, in that order of precedence. The handlers share two records: the
 * pending-action file under state_dir and the Reports store of finished actions. Together these
 * decide whether an offered action is new, deferred, installed or over, and next_wait turns each
 * PollOutcome into the next sleep.
 */
#include "agent/agent.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <sstream>

#include "agent/system.h"
#include "agent/update_files.h"
#include "agent/version.h"

namespace agent {
namespace {

// Only 200 to 299 count as success; judge handles status 0 on its own, logging the transport's
// error text instead of a status.
bool is_success(int status) { return status >= 200 && status < 300; }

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
      // The tool's version follows the last ": " of the first line; without one no update_version
      // is set, and that line is never read as a partition.
      const auto colon = line.rfind(": ");
      if (colon != std::string::npos)
        (*attributes)["update_version"] = trimmed(line.substr(colon + 2));
      continue;
    }
    // Any untabbed line with a colon names a partition by the text before its first colon, so
    // "fs1:(current)" gives "fs1"; a following "\tversion = 2.3" then stores fs1_version = 2.3,
    // the 11 skipped characters being the length of "\tversion = ". Version lines before any
    // partition line are dropped.
    if (!line.empty() && line[0] != '\t' && line.find(':') != std::string::npos) {
      partition = line.substr(0, line.find(':'));
    } else if (line.rfind("\tversion = ", 0) == 0 && !partition.empty()) {
      (*attributes)[partition + "_version"] = trimmed(line.substr(11));
    }
  }
}

// The first line of `report` that starts with `prefix`, or empty.
std::string line_starting(const std::string& report, const char* prefix) {
  std::istringstream lines(report);
  for (std::string line; std::getline(lines, line);) {
    // Matches the prefix at position 0 only; the trimmed line keeps its prefix, and no match gives
    // an empty string, which callers read as absent.
    if (line.rfind(prefix, 0) == 0) return trimmed(line);
  }
  return {};
}

}  // namespace

// Scales by a factor from 0.8 to just under 1.2 and rounds to nearest: 300 s with unit 0 gives
// 240, with 0.5 gives 300, with 0.99 gives 359. The result is at least 1, so an input of zero
// still waits a second.
uint32_t jittered(uint32_t seconds, double unit) {
  const double moved = static_cast<double>(seconds) * (0.8 + 0.4 * unit);
  return std::max<uint32_t>(1, static_cast<uint32_t>(moved + 0.5));
}

// Holds references only, so config, transport, clock, runner and log must outlive the Agent;
// Reports keeps its record of finished actions in state_dir/finished under root.
Agent::Agent(const AgentConfig& config, Transport& transport, Clock& clock, Runner& runner,
             Log& log)
    : config_(config),
      transport_(transport),
      clock_(clock),
      runner_(runner),
      log_(log),
      links_(config.server, config.download_origins),
      reports_(transport, log, config.path(config.state_dir) + "/finished") {}

// Splits update_command at whitespace with no quoting, then appends the options:
// "/usr/sbin/update" with {"-v"} becomes {"/usr/sbin/update", "-v"}.
std::vector<std::string> Agent::update_command(std::initializer_list<std::string> arguments) const {
  std::vector<std::string> words;
  std::istringstream split(config_.update_command);
  for (std::string word; split >> word;) words.push_back(word);
  words.insert(words.end(), arguments);
  return words;
}

// A configured id is used without the character check. Otherwise the last "sn=" line of update
// --show is taken; an unusable id is cleared, and since an empty result is not cached, the command
// runs again on the next call.
std::string Agent::controller_id() {
  if (!controller_id_.empty()) return controller_id_;
  if (!config_.controller_id.empty()) return controller_id_ = config_.controller_id;
  std::string shown;
  runner_.run(update_command({"--show"}), kCommandTimeout_s, &shown);
  std::istringstream lines(shown);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("sn=", 0) == 0) controller_id_ = trimmed(line.substr(3));
  }
  // It becomes a path of every request.
  const bool usable = !controller_id_.empty() && controller_id_.size() <= 64 &&
                      std::all_of(controller_id_.begin(), controller_id_.end(), [](char c) {
                        // Usable means 1 to 64 characters from letters, digits, '-', '_' and '.':
                        // "AB-12.x" passes, "a b" fails.
                        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
                               (c >= 'A' && c <= 'Z') || c == '-' || c == '_' || c == '.';
                      });
  // A missing sn is not logged here; poll_once reports that case itself.
  if (!usable && !controller_id_.empty()) {
    log_.line("the camera's serial number '" + printable(controller_id_) +
              "' cannot name it at the server: set controller_id");
    controller_id_.clear();
  }
  return controller_id_;
}

std::string Agent::base_url() {
  std::string server = config_.server;
  while (!server.empty() && server.back() == '/') server.pop_back();
  return server + "/" + config_.tenant + "/controller/v1/" + controller_id();
}

// An unreadable boot_id file gives an empty id, which poll_once counts as a restart.
std::string Agent::boot_id() const {
  const auto text = read_file(config_.path("/proc/sys/kernel/random/boot_id"));
  return text ? trimmed(*text) : std::string();
}

std::string Agent::current_slot() const {
  const auto text = read_file(config_.path("/proc/cmdline"));
  return text ? running_slot(*text) : std::string();
}

// No file means no pending action and stays silent; a file that does not parse is logged and
// ignored but left on disk, so each later load logs it again.
std::optional<PendingAction> Agent::load_pending() {
  const auto text = read_file(pending_path());
  if (!text) return std::nullopt;
  auto pending = parse_pending(*text);
  if (!pending) log_.line("ignoring " + pending_path() + ": not a pending action");
  return pending;
}

// A nonzero errno from the write is logged and turned into false; the handlers that save deferred
// records do not check it.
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

// `why` must hold at least one entry: the first is logged, and all of them go into the
// closed/failure feedback sent through Reports under `id`.
void Agent::fail(const std::string& id, std::vector<std::string> why, std::optional<int> code) {
  log_.line("action " + id + ": failure: " + why[0]);
  Feedback feedback = feedback_of("closed", "failure", std::move(why));
  feedback.code = code;
  reports_.close(id, feedback);
}

std::string Agent::trial_line() {
  std::string shown;
  runner_.run(update_command({"-v"}), kCommandTimeout_s, &shown);
  return line_starting(shown, "Trial boot of slot ");
}

// True when update --show prints any line starting with "bootlimit="; its value is not read.
bool Agent::counts_boots() {
  std::string shown;
  runner_.run(update_command({"--show"}), kCommandTimeout_s, &shown);
  return !line_starting(shown, "bootlimit=").empty();
}

// 2xx is kDone and 401 or 403 is kRefused; status 0 and every other status are kServerError, which
// next_wait backs off from. Only failures are logged.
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

// Stored reports are resent and any pending action is settled before the poll request; an early
// return from settling skips the poll entirely.
PollResult Agent::poll_once() {
  PollResult result;
  // Without an id the URL would end in "v1/", so the poll stops with kBadSetup, which next_wait
  // answers with the poll ceiling.
  if (controller_id().empty()) {
    log_.line("no controller_id in the configuration and no serial number (sn) on the camera");
    result.outcome = PollOutcome::kBadSetup;
    return result;
  }
  reports_.set_base(base_url());
  reports_.resend();
  auto pending = load_pending();
  if (pending && pending->phase != Phase::kDeferred) {
    const std::string now = boot_id();
    // Same boot: the camera has not restarted since the installation.
    const bool restarted = pending->boot_id.empty() || now.empty() || now != pending->boot_id;
    PollOutcome outcome = PollOutcome::kDone;
    if (restarted) {
      outcome = after_restart(*pending, &result.rebooting);
    } else if (pending->phase == Phase::kInstalling) {
      outcome = after_agent_stopped(*pending);
    } else if (pending->phase == Phase::kTrial && pending->given_up.empty()) {
      // The agent stopped during the trial: the check runs again.
      outcome = trial(*pending, &result.rebooting);
    }
    // A settling step that did not finish with kDone, or that started a reboot, ends this poll;
    // otherwise a normal poll follows.
    if (outcome != PollOutcome::kDone || result.rebooting) {
      result.outcome = outcome;
      return result;
    }
    // Reloaded so the handlers below see the pending file as the settling step left it.
    pending = load_pending();
  }
  const HttpResponse poll = transport_.request("GET", base_url(), "");
  result.outcome = judge("poll", poll);
  if (result.outcome != PollOutcome::kDone) return result;
  std::string error;
  const auto answer = parse_poll(poll.body, &error);
  if (!answer) {
    log_.line("poll: refused the answer: " + error);
    result.outcome = PollOutcome::kServerError;
    return result;
  }
  // Kept even when a handler fails, but next_wait uses it only for kDone.
  result.sleep_s = answer->sleep_s;
  if (!answer->cancel_href.empty()) {
    result.outcome = handle_cancel(answer->cancel_href, pending);
  } else if (!answer->confirmation_href.empty()) {
    result.outcome = handle_confirmation(answer->confirmation_href, pending);
  } else if (!answer->deployment_href.empty()) {
    result.outcome = handle_deployment(answer->deployment_href, pending, &result.rebooting);
  } else if (pending && pending->phase == Phase::kDeferred) {
    drop_pending();  // the server withdrew it
  }
  // Config data is sent whatever the action handler's outcome, only not once a reboot has started,
  // and its own failure never changes the outcome.
  if (!answer->config_data_href.empty() && !result.rebooting) {
    send_config_data(answer->config_data_href);
  }
  return result;
}

PollOutcome Agent::handle_cancel(const std::string& href,
                                 const std::optional<PendingAction>& pending) {
  if (!links_.is_api(href)) {
    log_.line("cancel request: not following '" + printable(href) +
              "': not the configured server's origin");
    return PollOutcome::kServerError;
  }
  const HttpResponse answer = transport_.request("GET", href, "");
  if (PollOutcome outcome = judge("cancel request", answer); outcome != PollOutcome::kDone) {
    return outcome;
  }
  std::string error;
  const auto cancel = parse_cancel(answer.body, &error);
  if (!cancel) {
    log_.line("cancel request: refused the answer: " + error);
    return PollOutcome::kServerError;
  }
  // Once update has written anything, or the action ended, it can only run
  // to its end.
  const bool too_late =
      (pending && pending->id == cancel->stop_id && pending->phase != Phase::kDeferred) ||
      reports_.finished(cancel->stop_id);
  // Accepted gives closed/success and refused gives rejected/none, each with a detail naming the
  // action.
  Feedback feedback =
      feedback_of(too_late ? "rejected" : "closed", too_late ? "none" : "success", {});
  feedback.details = {too_late ? "action " + cancel->stop_id + " is already installed"
                               : "action " + cancel->stop_id + " withdrawn before installing"};
  log_.line("cancel of action " + cancel->stop_id + ": " + (too_late ? "rejected" : "accepted"));
  // Feedback goes under the cancel action's own id, not stop_id; if it cannot be posted, nothing
  // is forgotten or dropped locally.
  if (!reports_.post("/cancelAction/" + cancel->id + "/feedback", feedback_json(feedback))) {
    return PollOutcome::kServerError;
  }
  if (!too_late) {
    reports_.forget(cancel->stop_id);
    if (pending && pending->id == cancel->stop_id) drop_pending();
  }
  return PollOutcome::kDone;
}

PollOutcome Agent::handle_confirmation(const std::string& href,
                                       const std::optional<PendingAction>& pending) {
  const std::string href_id = action_id_of(href);
  // The link must name an action on the configured server, and the fetched request must carry that
  // same id, else the result is kServerError.
  if (!links_.is_api(href) || href_id.empty()) {
    log_.line("confirmation: not following '" + printable(href) +
              "': not an action of the configured server");
    return PollOutcome::kServerError;
  }
  const HttpResponse answer = transport_.request("GET", href, "");
  if (PollOutcome outcome = judge("confirmation", answer); outcome != PollOutcome::kDone) {
    return outcome;
  }
  std::string error;
  const auto request = parse_confirmation(answer.body, &error);
  if (!request || request->id != href_id) {
    log_.line("confirmation: refused the answer: " +
              (request ? "its id is not the link's" : error));
    return PollOutcome::kServerError;
  }
  const std::string& id = request->id;
  const std::string what = request->version.empty() ? "action " + id : request->version;
  // With consent = auto the action is confirmed at once and nothing is saved locally; the outcome
  // depends only on whether the post went through.
  if (config_.consent_auto) {
    log_.line("action " + id + ": confirmed (consent = auto)");
    return reports_.post("/confirmationBase/" + id + "/feedback",
                         confirmation_json(true, {what + " confirmed by update-agent "
                                                         "(consent = auto)"}))
               ? PollOutcome::kDone
               : PollOutcome::kServerError;
  }
  // Told once: hawkBit keeps a denied action waiting for consent, and each
  // answer would be another entry in its history.
  const std::string waiting = "waiting for the operator's consent";
  // The persisted waiting text is the marker: a record with this id and exactly this text means
  // the denial was already sent, so changing the string makes each camera send it once more.
  if (pending && pending->id == id && pending->waiting == waiting) return PollOutcome::kDone;
  log_.line("action " + id + " waits for consent: confirm it at the server (consent = operator)");
  if (!reports_.post("/confirmationBase/" + id + "/feedback",
                     confirmation_json(
                         false, {what + ": " + waiting + " at the server (consent = operator)"}))) {
    return PollOutcome::kServerError;
  }
  // Saved only after a successful post; if saving fails, the denial is posted again on the next
  // poll.
  PendingAction deferred;
  deferred.id = id;
  deferred.waiting = waiting;
  save_pending(deferred);
  return PollOutcome::kDone;
}

PollOutcome Agent::handle_deployment(const std::string& href,
                                     const std::optional<PendingAction>& pending, bool* rebooting) {
  const std::string href_id = action_id_of(href);
  // An off-origin link fails an unfinished named action once and returns kDone; with no id, or an
  // action already ended, there is nothing to close, so it only logs and backs off.
  if (!links_.is_api(href)) {
    const std::string why = "the deployment link '" + printable(href) +
                            "' leads away from the configured server: not followed";
    if (href_id.empty() || reports_.finished(href_id)) {
      log_.line(why);
      return PollOutcome::kServerError;
    }
    fail(href_id, {why});
    return PollOutcome::kDone;
  }
  if (!href_id.empty() && reports_.finished(href_id)) {
    log_.line("action " + href_id + " has ended here; the server offers it again");
    return PollOutcome::kDone;
  }
  const HttpResponse answer = transport_.request("GET", href, "");
  if (PollOutcome outcome = judge("deployment", answer); outcome != PollOutcome::kDone) {
    return outcome;
  }
  std::string error;
  const auto deployment = parse_deployment(answer.body, &error);
  if (!deployment) {
    if (href_id.empty()) {
      log_.line("deployment: refused the answer: " + error);
      return PollOutcome::kServerError;
    }
    fail(href_id, {"cannot carry out this deployment: " + error});
    return PollOutcome::kDone;
  }
  const std::string& id = deployment->id;
  // Checked again with the body's id, since the link may have yielded none.
  if (reports_.finished(id)) {
    log_.line("action " + id + " has ended here; the server offers it again");
    return PollOutcome::kDone;
  }
  // Any phase but deferred means the image is already in place, so nothing is repeated.
  if (pending && pending->id == id && pending->phase != Phase::kDeferred) {
    log_.line("action " + id + " is installed and waits for the restart");
    return PollOutcome::kDone;
  }
  // The image goes straight into update, so a download that may run but an
  // install that may not waits with it. hawkBit marks a closed window with
  // update "skip" as well.
  std::string waiting;
  // A closed window comes first, then a skipped download; a download that is allowed with a
  // skipped update fails the action.
  if (!deployment->window_open) {
    waiting = "waiting for the maintenance window";
  } else if (deployment->download == Handling::kSkip) {
    waiting = "the server asks to skip this update for now";
  } else if (deployment->update == Handling::kSkip) {
    fail(id, {"a download-only deployment cannot be carried out: the image goes straight into "
              "update as it arrives"});
    return PollOutcome::kDone;
  }
  if (!waiting.empty()) {
    // Feedback is sent only when the action or reason changed; a window wait turning into a skip
    // sends once more. If the send fails, nothing is saved and the next poll tries again.
    if (!pending || pending->id != id || pending->waiting != waiting) {
      log_.line("action " + id + ": " + waiting);
      if (!reports_.send(id, feedback_of("scheduled", "none", {waiting}))) {
        return PollOutcome::kServerError;
      }
      PendingAction deferred;
      deferred.id = id;
      deferred.waiting = waiting;
      save_pending(deferred);
    }
    return PollOutcome::kDone;
  }
  // Exactly one artifact: zero or two both close the action as failed, naming the count.
  if (deployment->artifacts.size() != 1) {
    fail(id, {"expected one image artifact, the deployment has " +
              std::to_string(deployment->artifacts.size())});
    return PollOutcome::kDone;
  }
  return install(*deployment, deployment->artifacts[0], rebooting);
}

void Agent::send_config_data(const std::string& href) {
  if (!links_.is_api(href)) {
    log_.line("configData: not following '" + printable(href) +
              "': not the configured server's origin");
    return;
  }
  std::map<std::string, std::string> attributes;
  std::string report;
  runner_.run(update_command({"-v"}), kCommandTimeout_s, &report);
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
      // Lines without a colon, or ending at it, are skipped; "Hardware\t: X" yields "X", read from
      // two characters past the colon.
      if (colon == std::string::npos || colon + 2 > line.size()) continue;
      // The last Hardware line wins but the first model name line wins; hw_cpu prefers Hardware
      // and is omitted when neither appears.
      if (line.rfind("Hardware", 0) == 0) hardware = trimmed(line.substr(colon + 2));
      if (line.rfind("model name", 0) == 0 && model.empty())
        model = trimmed(line.substr(colon + 2));
    }
    if (!hardware.empty() || !model.empty())
      attributes["hw_cpu"] = hardware.empty() ? model : hardware;
  }
  // The PUT's result is only logged through judge and does not reach the poll's outcome or
  // back-off.
  judge("configData", transport_.request("PUT", href, config_data_json(attributes)));
}

// kDone resets the back-off and clamps the server's sleep into [poll_floor, poll_ceiling], so 10
// with floor 30 gives 30. Failures start at poll_floor and double, capped by backoff_ceiling and
// poll_ceiling: 30, 60, ..., 1920, 3600. kBadSetup waits the ceiling and leaves the back-off as it
// is.
uint32_t Agent::next_wait(const PollResult& result, uint32_t* backoff_s) {
  uint32_t wait_s = config_.poll_ceiling_s;
  switch (result.outcome) {
    case PollOutcome::kDone:
      *backoff_s = 0;
      wait_s = std::clamp(result.sleep_s, config_.poll_floor_s, config_.poll_ceiling_s);
      break;
    case PollOutcome::kServerError:
    case PollOutcome::kRefused:
    case PollOutcome::kBusy:
      *backoff_s =
          *backoff_s == 0
              ? config_.poll_floor_s
              : std::min({*backoff_s * 2, config_.backoff_ceiling_s, config_.poll_ceiling_s});
      // Within the bounds check_config enforces, the back-off stays at most 86399, so doubling
      // cannot overflow uint32_t.
      wait_s = *backoff_s;
      break;
    case PollOutcome::kBadSetup:
      wait_s = config_.poll_ceiling_s;
      break;
  }
  return jittered(wait_s, clock_.random_unit());
}

// Returns 0 on every path. After a reboot command it only sleeps, in poll_ceiling steps, until
// clock_.sleep returns false; backoff_s carries from one poll to the next.
int Agent::run_daemon() {
  uint32_t backoff_s = 0;
  while (!clock_.stopped()) {
    const PollResult result = poll_once();
    if (result.rebooting) {
      // The camera goes down; nothing is polled meanwhile.
      while (clock_.sleep(config_.poll_ceiling_s)) {
      }
      break;
    }
    clock_.sleep(next_wait(result, &backoff_s));
  }
  log_.line("stopped");
  return 0;
}

}  // namespace agent
