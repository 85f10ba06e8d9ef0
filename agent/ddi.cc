/*
 * Parses the fleet server's JSON answers (poll, deployment, cancel, confirmation) into the structs
 * of ddi.h, and writes the device's JSON bodies. Each parser turns the body into a json value with
 * exceptions off, so malformed text becomes a discarded value that fails every object check. It
 * then walks that value through member(), text_member() and link(), which give null or empty
 * instead of throwing when a field is absent or has another type. Action ids are reduced to digit
 * strings through action_id() and is_action_id(). Every writer dumps with the replace error
 * handler, so a byte that is not UTF-8 cannot throw.
 */
#include "agent/ddi.h"

#include <nlohmann/json.hpp>

#include "agent/log.h"

namespace agent {
namespace {

using nlohmann::json;

// Every lookup goes through member(): json's own value() and pointers throw
// on a value of another type than expected, and a server chooses the types.
const json* member(const json& object, const char* name) {
  // A non-object, including the discarded value of unparsable text, has no members, so the lookup
  // yields null instead of throwing.
  if (!object.is_object()) return nullptr;
  const auto found = object.find(name);
  return found == object.end() ? nullptr : &*found;
}

const std::string* text_member(const json& object, const char* name) {
  const json* found = member(object, name);
  // A member that exists but is not a string counts as absent, so callers test one null pointer
  // for both cases.
  return found != nullptr && found->is_string() ? found->get_ptr<const std::string*>() : nullptr;
}

// Follows the HAL shape "_links": {name: {"href": text}}; a missing or mistyped level at any depth
// gives an empty string, which callers read as "the server offers none".
std::string link(const json* links, const char* name) {
  if (links == nullptr) return {};
  const json* found = member(*links, name);
  const std::string* href = found != nullptr ? text_member(*found, "href") : nullptr;
  return href != nullptr ? *href : std::string();
}

// An action id as the API gives it (a number, or its digits in a string):
// its digits, or empty. Ids go into request paths and file names, so
// nothing else passes.
std::string action_id(const json* value) {
  if (value == nullptr) return {};
  // An unsigned JSON number is written out in decimal, e.g. 17 gives "17"; negative and fractional
  // numbers are not unsigned and fall through to the empty result.
  if (value->is_number_unsigned()) return std::to_string(value->get<uint64_t>());
  if (value->is_string()) {
    const std::string& text = value->get_ref<const std::string&>();
    // A string must be digits only: "17" passes, while "17a" and "" give empty.
    return is_action_id(text) ? text : std::string();
  }
  return {};
}

// A missing field counts as forced. A field that is present but not one of the three words gives
// nullopt, and parse_deployment then rejects the whole deployment.
std::optional<Handling> handling(const json& deployment, const char* name) {
  const json* found = member(deployment, name);
  if (found == nullptr) return Handling::kForced;
  if (!found->is_string()) return std::nullopt;
  const std::string& word = found->get_ref<const std::string&>();
  if (word == "skip") return Handling::kSkip;
  if (word == "attempt") return Handling::kAttempt;
  if (word == "forced") return Handling::kForced;
  return std::nullopt;
}

// Accepts lowercase only; parse_deployment lowercases the server's value first, so uppercase hex
// from the server still passes.
bool is_sha256_hex(const std::string& text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string lowercase(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

}  // namespace

bool is_action_id(const std::string& text) {
  // At most 19 digits: any of them fits an unsigned 64-bit number.
  if (text.empty() || text.size() > 19) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Example: "01:05:30" gives 1*3600 + 5*60 + 30 = 3930. Hours are not capped, so the largest value
// is 99:59:59 = 359999, which fits in uint32_t.
std::optional<uint32_t> parse_sleep(const std::string& text) {
  unsigned hours = 0;
  unsigned minutes = 0;
  unsigned seconds = 0;
  // The length and colon checks come first, so every index below, up to text[7], is in range.
  if (text.size() != 8 || text[2] != ':' || text[5] != ':') return std::nullopt;
  for (size_t i : {0u, 1u, 3u, 4u, 6u, 7u}) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
  }
  hours = static_cast<unsigned>((text[0] - '0') * 10 + (text[1] - '0'));
  minutes = static_cast<unsigned>((text[3] - '0') * 10 + (text[4] - '0'));
  seconds = static_cast<unsigned>((text[6] - '0') * 10 + (text[7] - '0'));
  if (minutes > 59 || seconds > 59) return std::nullopt;
  return hours * 3600 + minutes * 60 + seconds;
}

std::optional<PollAnswer> parse_poll(const std::string& body, std::string* error) {
  // With no callback and exceptions off, parse() returns a discarded value for bad JSON instead of
  // throwing, and the is_object() test below catches it.
  const json answer = json::parse(body, nullptr, false);
  if (!answer.is_object()) {
    *error = "the poll's answer is not a JSON object";
    return std::nullopt;
  }
  // sleep_s keeps its default of 300 unless the answer carries a valid config.polling.sleep.
  PollAnswer poll;
  const json* config = member(answer, "config");
  const json* polling = config != nullptr ? member(*config, "polling") : nullptr;
  const json* sleep = polling != nullptr ? member(*polling, "sleep") : nullptr;
  // config and polling may both be absent, but when present they must be objects; a mistyped one
  // fails the poll instead of silently keeping the default sleep.
  if ((config != nullptr && !config->is_object()) ||
      (polling != nullptr && !polling->is_object())) {
    *error = "the poll's config is not an object with a polling object";
    return std::nullopt;
  }
  if (sleep != nullptr) {
    const auto seconds =
        sleep->is_string() ? parse_sleep(sleep->get<std::string>()) : std::optional<uint32_t>();
    if (!seconds) {
      *error = "bad polling sleep " +
               printable(sleep->dump(-1, ' ', false, json::error_handler_t::replace));
      return std::nullopt;
    }
    poll.sleep_s = *seconds;
  }
  // Without "_links" all four hrefs stay empty, meaning the server has nothing of any kind for the
  // device.
  const json* links = member(answer, "_links");
  poll.deployment_href = link(links, "deploymentBase");
  poll.cancel_href = link(links, "cancelAction");
  poll.config_data_href = link(links, "configData");
  poll.confirmation_href = link(links, "confirmationBase");
  return poll;
}

std::optional<Deployment> parse_deployment(const std::string& body, std::string* error) {
  const json answer = json::parse(body, nullptr, false);
  // The lambda's deduced return type is std::nullopt_t, which converts to
  // std::optional<Deployment> at each return.
  const auto fail = [error](const std::string& what) {
    *error = what;
    return std::nullopt;
  };
  if (!answer.is_object()) return fail("the deployment is not a JSON object");
  Deployment deployment;
  // The id is mandatory, and it must be digits, because it later goes into paths and file names.
  deployment.id = action_id(member(answer, "id"));
  if (deployment.id.empty()) return fail("the deployment has no id of digits");
  const json* details = member(answer, "deployment");
  if (details == nullptr || !details->is_object())
    return fail("the deployment has no \"deployment\" object");
  const auto download = handling(*details, "download");
  const auto update = handling(*details, "update");
  if (!download || !update)
    return fail("the deployment's download or update is not skip, attempt or forced");
  deployment.download = *download;
  deployment.update = *update;
  // An absent maintenanceWindow leaves window_open true; any value other than the two exact
  // strings rejects the deployment.
  if (const json* window = member(*details, "maintenanceWindow"); window != nullptr) {
    if (!window->is_string() || (*window != "available" && *window != "unavailable"))
      return fail("the deployment's maintenanceWindow is not available or unavailable");
    deployment.window_open = *window == "available";
  }
  const json* chunks = member(*details, "chunks");
  if (chunks == nullptr || !chunks->is_array())
    return fail("the deployment's chunks are not a list");
  for (const json& chunk : *chunks) {
    if (!chunk.is_object()) return fail("a chunk is not an object");
    // Only the first chunk that carries a string version sets it; later chunks' versions are
    // ignored.
    if (const std::string* version = text_member(chunk, "version");
        version != nullptr && deployment.version.empty()) {
      deployment.version = *version;
    }
    const json* artifacts = member(chunk, "artifacts");
    if (artifacts == nullptr || !artifacts->is_array())
      return fail("a chunk's artifacts are not a list");
    for (const json& entry : *artifacts) {
      if (!entry.is_object()) return fail("an artifact is not an object");
      Artifact artifact;
      const std::string* filename = text_member(entry, "filename");
      if (filename == nullptr) return fail("an artifact has no filename");
      artifact.filename = *filename;
      const json* size = member(entry, "size");
      // The size must be a non-negative integer in the JSON; a negative, fractional or string size
      // is rejected.
      if (size == nullptr || !size->is_number_unsigned())
        return fail("artifact '" + printable(artifact.filename) + "' has no size");
      artifact.size = size->get<uint64_t>();
      const json* hashes = member(entry, "hashes");
      const std::string* sha256 = hashes != nullptr ? text_member(*hashes, "sha256") : nullptr;
      // A missing hash becomes "", which fails the hex check, so every kept artifact has a
      // 64-digit lowercase SHA-256.
      artifact.sha256 = sha256 != nullptr ? lowercase(*sha256) : "";
      if (!is_sha256_hex(artifact.sha256)) {
        return fail("artifact '" + printable(artifact.filename) + "' has no SHA-256");
      }
      const json* links = member(entry, "_links");
      // Either URL may come out empty; this parser does not require any download link.
      artifact.https_url = link(links, "download");
      artifact.http_url = link(links, "download-http");
      deployment.artifacts.push_back(std::move(artifact));
    }
  }
  // An empty chunks list, or chunks with empty artifact lists, still yields a deployment with no
  // artifacts.
  return deployment;
}

std::optional<CancelRequest> parse_cancel(const std::string& body, std::string* error) {
  const json answer = json::parse(body, nullptr, false);
  // There is no is_object() check here: member() returns null on a non-object, so a malformed body
  // ends in the missing-id error below.
  const json* cancel_action = member(answer, "cancelAction");
  CancelRequest cancel{
      .id = action_id(member(answer, "id")),
      .stop_id = action_id(cancel_action != nullptr ? member(*cancel_action, "stopId") : nullptr)};
  if (cancel.id.empty() || cancel.stop_id.empty()) {
    *error = "the cancel request has no id or stopId of digits";
    return std::nullopt;
  }
  return cancel;
}

std::optional<ConfirmationRequest> parse_confirmation(const std::string& body, std::string* error) {
  const json answer = json::parse(body, nullptr, false);
  // As in parse_cancel, a body that is not an object fails through the empty id.
  ConfirmationRequest request{.id = action_id(member(answer, "id")), .version = {}};
  if (request.id.empty()) {
    *error = "the confirmation request has no id of digits";
    return std::nullopt;
  }
  // What it would install is for the operator only: the deployment itself
  // is read once consent is given.
  const json* confirmation = member(answer, "confirmation");
  const json* chunks = confirmation != nullptr ? member(*confirmation, "chunks") : nullptr;
  // Only the first chunk is consulted; a missing or mistyped version leaves version empty without
  // failing the request.
  if (chunks != nullptr && chunks->is_array() && !chunks->empty()) {
    if (const std::string* version = text_member(chunks->front(), "version")) {
      request.version = *version;
    }
  }
  return request;
}

std::string confirmation_json(bool confirmed, const std::vector<std::string>& details) {
  // Gives {"confirmation":"confirmed"} or {"confirmation":"denied"}, with a "details" array added
  // only when details is non-empty.
  json body = {{"confirmation", confirmed ? "confirmed" : "denied"}};
  if (!details.empty()) body["details"] = details;
  return body.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string feedback_json(const Feedback& feedback) {
  json result = {{"finished", feedback.finished}};
  // progress_of 0 drops "progress" entirely, so a report never claims progress out of zero.
  if (feedback.progress_of != 0) {
    result["progress"] = {{"cnt", feedback.progress_cnt}, {"of", feedback.progress_of}};
  }
  // The resulting shape is
  // {"status":{"execution":…,"result":{"finished":…,"progress":{…}},"code":…,"details":[…]}},
  // where code and details appear only when set.
  json status = {{"execution", feedback.execution}, {"result", result}};
  if (feedback.code) status["code"] = *feedback.code;
  if (!feedback.details.empty()) status["details"] = feedback.details;
  // A byte that is no UTF-8 (a message read from the camera) becomes U+FFFD
  // rather than failing the report.
  return json{{"status", status}}.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string config_data_json(const std::map<std::string, std::string>& attributes) {
  // "mode":"merge" asks the server to merge these attributes into the ones it keeps, as the header
  // comment describes.
  return json{{"mode", "merge"}, {"data", attributes}}.dump(-1, ' ', false,
                                                            json::error_handler_t::replace);
}

// The query is cut first, then the last path segment is taken: "…/cancelAction/5?x=1" gives "5". A
// trailing slash leaves an empty segment and so an empty result, and a path without a slash is
// checked whole.
std::string action_id_of(const std::string& href) {
  const std::string path = href.substr(0, href.find('?'));
  const auto slash = path.rfind('/');
  const std::string id = slash == std::string::npos ? path : path.substr(slash + 1);
  return is_action_id(id) ? id : std::string();
}

}  // namespace agent
