// The agent's work: one poll of the fleet server and the one action it
// asks for, and the daemon's loop around it.
#pragma once

#include <cstdint>
#include <string>

#include "agent/config.h"
#include "agent/ddi.h"
#include "agent/http.h"
#include "agent/log.h"
#include "agent/state.h"

namespace agent {

// How a poll went, and the --once exit status for it.
enum class PollOutcome : uint8_t {
  kDone = 0,         // the server answered; what it asked for was done or reported
  kServerError = 1,  // no usable answer (network, TLS, 404, 409, 429, 5xx): back off
  kBadSetup = 2,     // the configuration or the camera cannot serve (no controller id)
  kRefused = 3,      // 401/403: the credentials were refused
  kBusy = 75,        // another installation holds update's lock: try again later
};

struct PollResult {
  PollOutcome outcome = PollOutcome::kDone;
  uint32_t sleep_s = 300;  // the server's polling sleep, when it answered
  bool rebooting = false;  // the reboot command ran: poll no more
};

class Agent {
 public:
  Agent(const AgentConfig& config, HttpClient& http, Log& log);

  PollResult poll_once();
  // Polls until SIGTERM or SIGINT: at the server's pace within the floor and
  // ceiling, doubling the wait after each failure. The exit status.
  int run_daemon();

  // The controller id: the configured one, else the camera's serial number
  // (`update --show`'s sn), else empty.
  std::string controller_id();

 private:
  std::string base_url();
  std::string pending_path() const { return config_.path(config_.state_dir) + "/pending"; }
  std::string boot_id() const;
  std::string current_slot() const;

  std::optional<PendingAction> load_pending();
  bool save_pending(const PendingAction& action);
  void drop_pending();

  // Posts feedback for deployment `id`; false when the server did not take it.
  bool send_feedback(const std::string& id, const Feedback& feedback);
  PollOutcome report_after_reboot(const PendingAction& pending);
  PollOutcome handle_cancel(const std::string& href, const std::optional<PendingAction>& pending);
  PollOutcome handle_deployment(const std::string& href,
                                const std::optional<PendingAction>& pending, bool* rebooting);
  PollOutcome install(const Deployment& deployment, const Artifact& artifact, bool* rebooting);
  void send_config_data(const std::string& href);
  // The status as a poll outcome, logging why a failed request failed.
  PollOutcome judge(const char* what, const HttpResponse& response);

  const AgentConfig& config_;
  HttpClient& http_;
  Log& log_;
  std::string controller_id_;
};

}  // namespace agent
