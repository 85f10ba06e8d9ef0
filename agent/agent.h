// The agent's work: one poll of the fleet server and the one action it
// asks for, and the daemon's loop around it. What a report says is decided
// in Reports, where a link may lead in LinkPolicy, how a request is bounded
// in the Transport; the world is reached through the ports only.
#pragma once

#include <cstdint>
#include <string>

#include "agent/config.h"
#include "agent/ddi.h"
#include "agent/links.h"
#include "agent/log.h"
#include "agent/ports.h"
#include "agent/reports.h"
#include "agent/state.h"

namespace agent {

// How a poll went, and the --once exit status for it.
enum class PollOutcome : uint8_t {
  kDone = 0,         // the server answered; what it asked for was done or reported
  kServerError = 1,  // no usable answer (network, TLS, 404, 409, 429, 5xx, bad JSON): back off
  kBadSetup = 2,     // the configuration or the camera cannot serve (no controller id)
  kRefused = 3,      // 401/403: the credentials were refused
  kBusy = 75,        // another installation holds update's lock: try again later
};

struct PollResult {
  PollOutcome outcome = PollOutcome::kDone;
  uint32_t sleep_s = 300;  // the server's polling sleep, when it answered
  bool rebooting = false;  // the reboot command ran: poll no more
};

// `seconds` moved by up to ±20 %, `unit` in [0, 1): a fleet that lost its
// server does not come back in step.
uint32_t jittered(uint32_t seconds, double unit);

class Agent {
 public:
  Agent(const AgentConfig& config, Transport& transport, Clock& clock, Runner& runner, Log& log);

  PollResult poll_once();
  // Polls until SIGTERM or SIGINT: at the server's pace within the floor and
  // ceiling, doubling the wait after each failure up to backoff_ceiling,
  // every wait jittered. The exit status.
  int run_daemon();
  // The wait after a poll that ended with `result`, given the back-off so
  // far (updated).
  uint32_t next_wait(const PollResult& result, uint32_t* backoff_s);

  // The controller id: the configured one, else the camera's serial number
  // (`update --show`'s sn), else empty.
  std::string controller_id();

 private:
  std::string base_url();
  std::string pending_path() const { return config_.path(config_.state_dir) + "/pending"; }
  std::string boot_id() const;
  std::string current_slot() const;
  std::vector<std::string> update_command(std::initializer_list<std::string> arguments) const;

  std::optional<PendingAction> load_pending();
  bool save_pending(const PendingAction& action);
  void drop_pending();
  // Ends `id` with closed/failure, `why` first; `code` is update's exit
  // status when a run of it decided.
  void fail(const std::string& id, std::vector<std::string> why,
            std::optional<int> code = std::nullopt);
  // update -v's trial line, empty when no trial is under way.
  std::string trial_line();
  // Whether the camera's boot loader counts boots (bootlimit in the boot
  // environment): a new slot that did not come up was fallen back from.
  bool counts_boots();

  PollOutcome after_restart(const PendingAction& pending, bool* rebooting);
  PollOutcome after_agent_stopped(const PendingAction& pending);
  // The new slot on trial: the health check decides, update --mark-good or
  // --mark-bad carries it out (`rebooting` once --mark-bad restarts).
  PollOutcome trial(PendingAction pending, bool* rebooting);
  PollOutcome handle_cancel(const std::string& href, const std::optional<PendingAction>& pending);
  PollOutcome handle_deployment(const std::string& href,
                                const std::optional<PendingAction>& pending, bool* rebooting);
  PollOutcome handle_confirmation(const std::string& href,
                                  const std::optional<PendingAction>& pending);
  PollOutcome install(const Deployment& deployment, const Artifact& artifact, bool* rebooting);
  void send_config_data(const std::string& href);
  // The status as a poll outcome, logging why a failed request failed.
  PollOutcome judge(const char* what, const HttpResponse& response);

  const AgentConfig& config_;
  Transport& transport_;
  Clock& clock_;
  Runner& runner_;
  Log& log_;
  LinkPolicy links_;
  Reports reports_;
  std::string controller_id_;
};

}  // namespace agent
