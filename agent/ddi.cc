#include "agent/ddi.h"

#include <nlohmann/json.hpp>

namespace agent {
namespace {

using nlohmann::json;

std::string link(const json& links, const char* name) {
  if (!links.is_object()) return {};
  const auto found = links.find(name);
  if (found == links.end() || !found->is_object()) return {};
  const auto href = found->find("href");
  if (href == found->end() || !href->is_string()) return {};
  return href->get<std::string>();
}

std::optional<Handling> handling(const json& deployment, const char* name) {
  const auto found = deployment.find(name);
  if (found == deployment.end()) return Handling::kForced;
  if (!found->is_string()) return std::nullopt;
  const std::string word = found->get<std::string>();
  if (word == "skip") return Handling::kSkip;
  if (word == "attempt") return Handling::kAttempt;
  if (word == "forced") return Handling::kForced;
  return std::nullopt;
}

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

std::optional<uint32_t> parse_sleep(const std::string& text) {
  unsigned hours = 0;
  unsigned minutes = 0;
  unsigned seconds = 0;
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
  const json answer = json::parse(body, nullptr, false);
  if (!answer.is_object()) {
    *error = "the poll's answer is not a JSON object";
    return std::nullopt;
  }
  PollAnswer poll;
  const json sleep = answer.value("/config/polling/sleep"_json_pointer, json());
  if (sleep.is_string()) {
    const auto seconds = parse_sleep(sleep.get<std::string>());
    if (!seconds) {
      *error = "bad polling sleep '" + sleep.get<std::string>() + "'";
      return std::nullopt;
    }
    poll.sleep_s = *seconds;
  }
  const json links = answer.value("_links", json());
  poll.deployment_href = link(links, "deploymentBase");
  poll.cancel_href = link(links, "cancelAction");
  poll.config_data_href = link(links, "configData");
  return poll;
}

std::optional<Deployment> parse_deployment(const std::string& body, std::string* error) {
  const json answer = json::parse(body, nullptr, false);
  const auto fail = [error](const std::string& what) {
    *error = what;
    return std::nullopt;
  };
  if (!answer.is_object()) return fail("the deployment is not a JSON object");
  Deployment deployment;
  const json id = answer.value("id", json());
  if (id.is_string()) {
    deployment.id = id.get<std::string>();
  } else if (id.is_number_unsigned()) {
    deployment.id = std::to_string(id.get<uint64_t>());
  } else {
    return fail("the deployment has no id");
  }
  const json details = answer.value("deployment", json());
  if (!details.is_object()) return fail("the deployment has no \"deployment\" object");
  const auto download = handling(details, "download");
  const auto update = handling(details, "update");
  if (!download || !update)
    return fail("the deployment's download or update is not skip, attempt or forced");
  deployment.download = *download;
  deployment.update = *update;
  const json window = details.value("maintenanceWindow", json());
  deployment.window_open = !(window.is_string() && window.get<std::string>() == "unavailable");
  const json chunks = details.value("chunks", json::array());
  if (!chunks.is_array()) return fail("the deployment's chunks are not a list");
  for (const json& chunk : chunks) {
    const json artifacts = chunk.is_object() ? chunk.value("artifacts", json::array()) : json();
    if (deployment.version.empty() && chunk.is_object()) {
      const json version = chunk.value("version", json());
      if (version.is_string()) deployment.version = version.get<std::string>();
    }
    if (!artifacts.is_array()) return fail("a chunk's artifacts are not a list");
    for (const json& entry : artifacts) {
      if (!entry.is_object()) return fail("an artifact is not an object");
      Artifact artifact;
      artifact.filename = entry.value("filename", "");
      const json size = entry.value("size", json());
      if (!size.is_number_unsigned())
        return fail("artifact '" + artifact.filename + "' has no size");
      artifact.size = size.get<uint64_t>();
      const json sha256 = entry.value("/hashes/sha256"_json_pointer, json());
      artifact.sha256 = sha256.is_string() ? lowercase(sha256.get<std::string>()) : "";
      if (!is_sha256_hex(artifact.sha256)) {
        return fail("artifact '" + artifact.filename + "' has no SHA-256");
      }
      const json links = entry.value("_links", json());
      artifact.https_url = link(links, "download");
      artifact.http_url = link(links, "download-http");
      deployment.artifacts.push_back(std::move(artifact));
    }
  }
  return deployment;
}

std::optional<CancelRequest> parse_cancel(const std::string& body, std::string* error) {
  const json answer = json::parse(body, nullptr, false);
  const auto text = [&answer](const json::json_pointer& where) -> std::string {
    const json value = answer.is_object() ? answer.value(where, json()) : json();
    if (value.is_string()) return value.get<std::string>();
    if (value.is_number_unsigned()) return std::to_string(value.get<uint64_t>());
    return {};
  };
  CancelRequest cancel{.id = text("/id"_json_pointer),
                       .stop_id = text("/cancelAction/stopId"_json_pointer)};
  if (cancel.id.empty() || cancel.stop_id.empty()) {
    *error = "the cancel request has no id or stopId";
    return std::nullopt;
  }
  return cancel;
}

std::string feedback_json(const Feedback& feedback) {
  json result = {{"finished", feedback.finished}};
  if (feedback.progress_of != 0) {
    result["progress"] = {{"cnt", feedback.progress_cnt}, {"of", feedback.progress_of}};
  }
  json status = {{"execution", feedback.execution}, {"result", result}};
  if (!feedback.details.empty()) status["details"] = feedback.details;
  // A byte that is no UTF-8 (a message read from the camera) becomes U+FFFD
  // rather than failing the report.
  return json{{"status", status}}.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string config_data_json(const std::map<std::string, std::string>& attributes) {
  return json{{"mode", "merge"}, {"data", attributes}}.dump(-1, ' ', false,
                                                            json::error_handler_t::replace);
}

std::string action_id_of(const std::string& href) {
  const std::string path = href.substr(0, href.find('?'));
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace agent
