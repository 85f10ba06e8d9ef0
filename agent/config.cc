/*
 * Reads the agent's key = value configuration into AgentConfig and checks the result. parse_config
 * strips comments and blanks from each line and looks the key up in a setter table built once. The
 * setter converts and stores the value, and parsing stops at the first bad line. check_config then
 * validates the filled structure as a whole, and stream_timeout derives update's timeout from
 * three of its fields.
 */
#include "agent/config.h"

#include <charconv>
#include <functional>
#include <map>
#include <string_view>

#include "agent/links.h"

namespace agent {
namespace {

// Strips spaces, tabs and carriage returns at both ends, so CRLF files parse; all-blank text gives
// an empty view.
std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r");
  return text.substr(first, last - first + 1);
}

// Takes only plain decimal digits that fill the whole text: "30" works, while "", "+5", "-1",
// "30s" and values above 4294967295 fail. The target is written only on success.
bool parse_seconds(std::string_view text, uint32_t* seconds) {
  uint32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return false;
  *seconds = value;
  return true;
}

using Setter = std::function<bool(AgentConfig&, std::string_view)>;

// Copies the value as it stands, empty included; a key given twice keeps its last value.
Setter text(std::string AgentConfig::*member) {
  return [member](AgentConfig& config, std::string_view value) {
    config.*member = std::string(value);
    return true;
  };
}

// The same digit rules apply to every numeric key, including counts such as download_retries and
// min_rate.
Setter number(uint32_t AgentConfig::*member) {
  return [member](AgentConfig& config, std::string_view value) {
    return parse_seconds(value, &(config.*member));
  };
}

// Exactly "yes" or "no" in lowercase; anything else is a bad value.
Setter yes_no(bool AgentConfig::*member) {
  return [member](AgentConfig& config, std::string_view value) {
    if (value != "yes" && value != "no") return false;
    config.*member = value == "yes";
    return true;
  };
}

// Built on first use; its keys view string literals, so they stay valid. download_origin appends
// and may repeat, while consent and reboot take fixed words.
const std::map<std::string_view, Setter>& setters() {
  static const std::map<std::string_view, Setter> table = {
      {"server", text(&AgentConfig::server)},
      {"tenant", text(&AgentConfig::tenant)},
      {"controller_id", text(&AgentConfig::controller_id)},
      {"target_token", text(&AgentConfig::target_token)},
      {"gateway_token", text(&AgentConfig::gateway_token)},
      {"ca_file", text(&AgentConfig::ca_file)},
      {"client_cert", text(&AgentConfig::client_cert)},
      {"client_key", text(&AgentConfig::client_key)},
      {"poll_floor", number(&AgentConfig::poll_floor_s)},
      {"poll_ceiling", number(&AgentConfig::poll_ceiling_s)},
      {"network_timeout", number(&AgentConfig::network_timeout_s)},
      {"download_retries", number(&AgentConfig::download_retries)},
      {"request_deadline", number(&AgentConfig::request_deadline_s)},
      {"resume_budget", number(&AgentConfig::resume_budget_s)},
      {"min_rate", number(&AgentConfig::min_rate)},
      {"backoff_ceiling", number(&AgentConfig::backoff_ceiling_s)},
      {"health_timeout", number(&AgentConfig::health_timeout_s)},
      {"health_check", text(&AgentConfig::health_check)},
      {"insecure_http", yes_no(&AgentConfig::insecure_http)},
      {"download_origin",
       [](AgentConfig& config, std::string_view value) {
         config.download_origins.emplace_back(value);
         return true;
       }},
      {"consent",
       [](AgentConfig& config, std::string_view value) {
         if (value != "auto" && value != "operator") return false;
         config.consent_auto = value == "auto";
         return true;
       }},
      {"root", text(&AgentConfig::root)},
      {"state_dir", text(&AgentConfig::state_dir)},
      {"update_command", text(&AgentConfig::update_command)},
      {"reboot_command", text(&AgentConfig::reboot_command)},
      {"reboot",
       [](AgentConfig& config, std::string_view value) {
         if (value == "now") {
           config.reboot = RebootPolicy::kNow;
         } else if (value == "never") {
           config.reboot = RebootPolicy::kNever;
         } else {
           return false;
         }
         return true;
       }},
  };
  return table;
}

}  // namespace

// Everything from the first '#' is cut, values included, and the split is at the first '=', so "a
// = b=c" gives key a and value "b=c". On a bad line, the lines before it have already been applied
// to config.
std::string parse_config(const std::string& text, AgentConfig* config) {
  std::string_view rest = text;
  for (int line_number = 1; !rest.empty(); ++line_number) {
    const auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    // A last line without a newline is still read; after a final newline, rest is empty and the
    // loop ends.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    line = trim(line.substr(0, line.find('#')));
    if (line.empty()) continue;
    const std::string where = "line " + std::to_string(line_number) + ": ";
    const auto equals = line.find('=');
    if (equals == std::string_view::npos) return where + "no '=' in '" + std::string(line) + "'";
    const std::string_view key = trim(line.substr(0, equals));
    const std::string_view value = trim(line.substr(equals + 1));
    const auto setter = setters().find(key);
    if (setter == setters().end()) return where + "unknown key '" + std::string(key) + "'";
    if (!setter->second(*config, value)) {
      return where + "bad value '" + std::string(value) + "' for " + std::string(key);
    }
  }
  return {};
}

uint32_t stream_timeout(const AgentConfig& config) {
  // With the defaults, 30 + 600 + 120 + 30 = 780 seconds; the bounds in check_config cap it at
  // 40230.
  return config.network_timeout_s + config.resume_budget_s + config.request_deadline_s + 30;
}

// Returns the first problem, in the order checked, or an empty string.
std::string check_config(const AgentConfig& config) {
  if (config.server.empty()) return "no server";
  const auto origin = origin_of(config.server);
  if (!origin) return "server must be https://host[:port] or http://host[:port]";
  if (origin->scheme == "http" && !config.insecure_http) {
    return "server is http://: the token would travel in clear (insecure_http = yes allows it "
           "in a lab)";
  }
  for (const std::string& named : config.download_origins) {
    const auto download = origin_of(named);
    if (!download || download->scheme != "https" ||
        named.find_first_of("/?#", 8) != std::string::npos) {
      return "download_origin '" + named + "' is not https://host[:port]";
    }
  }
  // Bounds that keep every wait finite and within what update accepts.
  const struct {
    const char* name;
    uint32_t value;
    uint32_t low;
    uint32_t high;
  } bounds[] = {
      {"network_timeout", config.network_timeout_s, 1, 600},
      {"request_deadline", config.request_deadline_s, 1, 3600},
      {"download_retries", config.download_retries, 0, 10000},
      {"resume_budget", config.resume_budget_s, 0, 36000},
      {"poll_ceiling", config.poll_ceiling_s, 1, 86399},
      {"backoff_ceiling", config.backoff_ceiling_s, 1, 86399},
      {"health_timeout", config.health_timeout_s, 1, 3600},
  };
  for (const auto& bound : bounds) {
    if (bound.value < bound.low || bound.value > bound.high) {
      return std::string(bound.name) + " must be " + std::to_string(bound.low) + " to " +
             std::to_string(bound.high);
    }
  }
  // At most one token kind may be set; setting neither passes this check.
  if (!config.target_token.empty() && !config.gateway_token.empty()) {
    return "target_token and gateway_token both set: give one";
  }
  // A client certificate needs its key and the reverse.
  if (config.client_cert.empty() != config.client_key.empty()) {
    return "client_cert and client_key go together";
  }
  if (config.poll_floor_s == 0 || config.poll_floor_s > config.poll_ceiling_s) {
    return "poll_floor must be at least 1 and at most poll_ceiling";
  }
  return {};
}

}  // namespace agent
