// update-agent: the camera's client of the fleet server's device API.
#include <cerrno>
#include <cstring>
#include <string>

#include "agent/agent.h"
#include "agent/config.h"
#include "agent/http.h"
#include "agent/log.h"
#include "agent/system.h"
#include "agent/version.h"

namespace {

// Written to standard output for --help and, after the complaint, to standard error for an unknown
// argument.
constexpr char kUsage[] =
    "Usage: update-agent [--once] [--config FILE]\n"
    "Polls the fleet server (hawkBit DDI) and installs what it assigns with update.\n"
    "  --once         one poll and the one action it asks for, then exit\n"
    "  --config FILE  the configuration (default /etc/update/agent.conf)\n"
    "  --help         this text\n"
    "  --version      the agent's version\n";

// Descriptor 2: every complaint from main goes to standard error.
void print(const std::string& text) { agent::write_all(2, text.data(), text.size()); }

}  // namespace

// Exit statuses: 0 for --help and --version, 2 for a bad argument, configuration or state
// directory, 75 when another agent holds the lock. Otherwise the status comes from the poll or the
// daemon. Arguments are taken in order, so an unknown one before --help ends with status 2.
int main(int argc, char** argv) {
  bool once = false;
  std::string config_path = agent::kDefaultConfigPath;
  for (int i = 1; i < argc; ++i) {
    const std::string word = argv[i];
    if (word == "--once") {
      once = true;
    } else if (word == "--config" && i + 1 < argc) {
      config_path = argv[++i];
    } else if (word == "--help") {
      agent::write_all(1, kUsage, sizeof kUsage - 1);
      return 0;
    } else if (word == "--version") {
      const std::string line = std::string("update-agent ") + agent::kAgentVersion + "\n";
      agent::write_all(1, line.data(), line.size());
      return 0;
    } else {
      print("update-agent: unknown argument '" + word + "'\n" + kUsage);
      return 2;
    }
  }
  agent::AgentConfig config;
  const auto text = agent::read_file(config_path);
  if (!text) {
    print("update-agent: cannot read " + config_path + ": " + std::strerror(errno) + "\n");
    return 2;
  }
  std::string problem = agent::parse_config(*text, &config);
  if (problem.empty()) problem = agent::check_config(config);
  if (!problem.empty()) {
    print("update-agent: " + config_path + ": " + problem + "\n");
    return 2;
  }
  const std::string state_dir = config.path(config.state_dir);
  // The state directory must exist before the lock and the log, both of which live inside it.
  if (int failed = agent::make_private_directory(state_dir); failed != 0) {
    print("update-agent: cannot make " + state_dir + ": " + agent::errno_text(failed) + "\n");
    return 2;
  }
  // One agent per camera: two would race for the same action.
  int lock_error = 0;
  agent::Fd lock = agent::lock_file(state_dir + "/lock", &lock_error);
  // Status 75 is the same "busy" status that install treats as another installation running.
  if (!lock.valid() && lock_error == -EWOULDBLOCK) {
    print("update-agent: another update-agent is running (" + state_dir + "/lock is locked)\n");
    return 75;
  }
  if (!lock.valid()) {
    print("update-agent: cannot lock " + state_dir + "/lock: " + agent::errno_text(lock_error) +
          "\n");
    return 2;
  }
  // The lock Fd stays open until main returns, so the lock is held for the agent's whole run.
  agent::install_signal_handlers();
  agent::Log log(state_dir + "/agent.log");
  if (config.insecure_http && config.server.rfind("http://", 0) == 0) {
    log.line("insecure_http: the token travels in clear to " + config.server + " (a lab setting)");
  }

  agent::HttpOptions http_options;
  http_options.ca_file = config.ca_file;
  http_options.client_cert = config.client_cert;
  http_options.client_key = config.client_key;
  http_options.timeout_s = config.network_timeout_s;
  http_options.request_deadline_s = config.request_deadline_s;
  // token_origin is the server's URL, so the token goes only to requests whose origin is the
  // server's.
  http_options.token_origin = config.server;
  // A target token takes precedence over a gateway token; with neither, requests carry no
  // authorization.
  if (!config.target_token.empty()) {
    http_options.authorization = "TargetToken " + config.target_token;
  } else if (!config.gateway_token.empty()) {
    http_options.authorization = "GatewayToken " + config.gateway_token;
  }
  agent::HttpClient http(http_options);
  agent::SystemClock clock;
  agent::SystemRunner runner;
  agent::Agent client(config, http, clock, runner, log);
  // With --once, the exit status is the numeric value of the poll's outcome.
  if (once) return static_cast<int>(client.poll_once().outcome);
  return client.run_daemon();
}
