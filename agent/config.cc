#include "agent/config.h"

#include <charconv>
#include <functional>
#include <map>
#include <string_view>

namespace agent {
namespace {

std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r");
  return text.substr(first, last - first + 1);
}

bool parse_seconds(std::string_view text, uint32_t* seconds) {
  uint32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return false;
  *seconds = value;
  return true;
}

using Setter = std::function<bool(AgentConfig&, std::string_view)>;

Setter text(std::string AgentConfig::*member) {
  return [member](AgentConfig& config, std::string_view value) {
    config.*member = std::string(value);
    return true;
  };
}

Setter number(uint32_t AgentConfig::*member) {
  return [member](AgentConfig& config, std::string_view value) {
    return parse_seconds(value, &(config.*member));
  };
}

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

std::string parse_config(const std::string& text, AgentConfig* config) {
  std::string_view rest = text;
  for (int line_number = 1; !rest.empty(); ++line_number) {
    const auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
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

std::string check_config(const AgentConfig& config) {
  if (config.server.empty()) return "no server";
  if (config.server.rfind("https://", 0) != 0 && config.server.rfind("http://", 0) != 0) {
    return "server must start with https:// or http://";
  }
  if (!config.target_token.empty() && !config.gateway_token.empty()) {
    return "target_token and gateway_token both set: give one";
  }
  if (config.client_cert.empty() != config.client_key.empty()) {
    return "client_cert and client_key go together";
  }
  if (config.poll_floor_s == 0 || config.poll_floor_s > config.poll_ceiling_s) {
    return "poll_floor must be at least 1 and at most poll_ceiling";
  }
  return {};
}

}  // namespace agent
