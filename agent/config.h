// The agent's configuration file (/etc/update/agent.conf): one `key = value`
// a line, `#` starts a comment.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace agent {

inline constexpr char kDefaultConfigPath[] = "/etc/update/agent.conf";

// What to do once `update` installed an image: the new slot only runs after
// a restart.
enum class RebootPolicy : uint8_t {
  kNow = 0,    // run reboot_command at once
  kNever = 1,  // leave it to the operator; the action is closed after the next boot
};

struct AgentConfig {
  std::string server;  // https://host[:port], without the tenant
  std::string tenant = "DEFAULT";
  std::string controller_id;  // empty: the camera's serial number
  std::string target_token;
  std::string gateway_token;
  std::string ca_file;  // empty: the system's trusted certificates
  std::string client_cert;
  std::string client_key;
  uint32_t poll_floor_s = 30;
  uint32_t poll_ceiling_s = 86399;
  RebootPolicy reboot = RebootPolicy::kNow;
  // Seconds a connection may stay silent before it counts as dropped.
  uint32_t network_timeout_s = 30;
  // The whole of one API request (connect, TLS, headers, body).
  uint32_t request_deadline_s = 120;
  // How many times a dropped download is continued with a Range request,
  // and for how long in all: a link that is down for minutes is waited for.
  uint32_t download_retries = 100;
  uint32_t resume_budget_s = 600;
  // A download slower than this (bytes a second, over network_timeout) is
  // dropped and continued; 0: no floor.
  uint32_t min_rate = 1024;
  // The longest wait after errors.
  uint32_t backoff_ceiling_s = 3600;
  // http:// servers are a lab setting: the token would travel in clear.
  bool insecure_http = false;
  // Origins (https://host[:port]) artifacts may also come from, without
  // the token.
  std::vector<std::string> download_origins;
  // Run by /bin/sh -c in the new slot during a trial; empty: reaching the
  // server is the check.
  std::string health_check;
  uint32_t health_timeout_s = 300;
  // auto: the agent confirms a deployment that waits for consent; operator:
  // it reports that it waits, and the operator confirms at the server.
  bool consent_auto = false;

  // Where the camera's files are: every absolute path the agent reads or
  // writes is taken under `root` (empty on a camera; a simulated camera's
  // directory in tests).
  std::string root;
  std::string state_dir = "/var/lib/update-agent";
  // Words split at blanks; the agent adds the options.
  std::string update_command = "/usr/sbin/update";
  // Run by /bin/sh -c.
  std::string reboot_command = "/sbin/reboot";

  // `path` under root.
  std::string path(const std::string& absolute) const { return root + absolute; }
};

// Fills `config` from the file's text. Returns an empty string, or what is
// wrong with the first bad line ("line 3: unknown key 'foo'").
std::string parse_config(const std::string& text, AgentConfig* config);

// The timeout given to `update --stream-timeout`: longer than any pause the
// agent allows between two bytes (a silent link noticed, every resume of
// the budget, one request), so that the agent, never update, decides when
// a download has failed.
uint32_t stream_timeout(const AgentConfig& config);

// What a usable configuration still lacks or has out of range, or an empty
// string.
std::string check_config(const AgentConfig& config);

}  // namespace agent
