// The fleet server's device API (hawkBit DDI): reading its answers and
// writing the device's messages. Only the fields the camera uses.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace agent {

// The answer to a poll of the controller's base resource: the links are
// empty when the server has nothing of that kind.
struct PollAnswer {
  uint32_t sleep_s = 300;
  std::string deployment_href;
  std::string cancel_href;
  std::string config_data_href;
  std::string confirmation_href;  // the server waits for the device's consent
};

// An action id the agent accepts: 1 to 19 decimal digits, so that it can
// shape no request path, header or file.
bool is_action_id(const std::string& text);

// "HH:MM:SS" in seconds, or nothing for any other text.
std::optional<uint32_t> parse_sleep(const std::string& text);

// The poll's JSON; nothing (and `error` set) when it is not what the API
// sends.
std::optional<PollAnswer> parse_poll(const std::string& body, std::string* error);

// How the server wants a step done.
enum class Handling : uint8_t {
  kSkip = 0,     // not now
  kAttempt = 1,  // when convenient
  kForced = 2,   // now
};

struct Artifact {
  std::string filename;
  uint64_t size = 0;
  std::string sha256;  // lowercase hexadecimal
  std::string https_url;
  std::string http_url;
};

struct Deployment {
  std::string id;
  std::string version;  // the first chunk's, for the reports
  Handling download = Handling::kForced;
  Handling update = Handling::kForced;
  // false only when the server says "unavailable" (hawkBit then also sends
  // update "skip"): install must wait for the window.
  bool window_open = true;
  std::vector<Artifact> artifacts;
};

std::optional<Deployment> parse_deployment(const std::string& body, std::string* error);

struct CancelRequest {
  std::string id;       // the cancel action's own id
  std::string stop_id;  // the action to withdraw
};

std::optional<CancelRequest> parse_cancel(const std::string& body, std::string* error);

// An action held for the device's consent (GET confirmationBase/{id}): its
// id and the version it would install, for the reports.
struct ConfirmationRequest {
  std::string id;
  std::string version;
};

std::optional<ConfirmationRequest> parse_confirmation(const std::string& body, std::string* error);

// The body of a confirmation feedback: "confirmed" lets the server offer
// the deployment; "denied" leaves the action waiting for consent.
std::string confirmation_json(bool confirmed, const std::vector<std::string>& details);

// The body of a feedback POST. `execution` and `finished` are the API's
// words; `progress_of` 0 leaves the progress out; `code` is update's exit
// status, when the report follows a run of it.
struct Feedback {
  std::string execution;
  std::string finished = "none";
  std::vector<std::string> details;
  uint32_t progress_cnt = 0;
  uint32_t progress_of = 0;
  std::optional<int> code;
};

std::string feedback_json(const Feedback& feedback);

// The body of the configData PUT: the attributes merged into what the server
// keeps.
std::string config_data_json(const std::map<std::string, std::string>& attributes);

// The id at the end of a deploymentBase or cancelAction href, before any
// query ("…/deploymentBase/17?c=-2" gives "17"); empty unless digits.
std::string action_id_of(const std::string& href);

}  // namespace agent
