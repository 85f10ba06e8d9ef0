#include "agent/state.h"

#include <sstream>

namespace agent {
namespace {

const char* phase_word(Phase phase) {
  switch (phase) {
    case Phase::kDeferred:
      return "deferred";
    case Phase::kInstalling:
      return "installing";
    case Phase::kRebooting:
      return "rebooting";
  }
  return "deferred";
}

}  // namespace

std::string pending_text(const PendingAction& action) {
  return "id=" + action.id + "\nphase=" + phase_word(action.phase) +
         "\nold_slot=" + action.old_slot + "\nboot_id=" + action.boot_id +
         "\nversion=" + action.version + "\nwaiting=" + action.waiting + "\n";
}

std::optional<PendingAction> parse_pending(const std::string& text) {
  PendingAction action;
  std::istringstream lines(text);
  std::string line;
  bool phase_seen = false;
  while (std::getline(lines, line)) {
    const auto equals = line.find('=');
    if (equals == std::string::npos) return std::nullopt;
    const std::string key = line.substr(0, equals);
    const std::string value = line.substr(equals + 1);
    if (key == "id") {
      action.id = value;
    } else if (key == "phase") {
      phase_seen = true;
      if (value == "deferred") {
        action.phase = Phase::kDeferred;
      } else if (value == "installing") {
        action.phase = Phase::kInstalling;
      } else if (value == "rebooting") {
        action.phase = Phase::kRebooting;
      } else {
        return std::nullopt;
      }
    } else if (key == "old_slot") {
      action.old_slot = value;
    } else if (key == "boot_id") {
      action.boot_id = value;
    } else if (key == "version") {
      action.version = value;
    } else if (key == "waiting") {
      action.waiting = value;
    }
  }
  if (action.id.empty() || !phase_seen) return std::nullopt;
  return action;
}

std::string running_slot(const std::string& cmdline) {
  constexpr char kWord[] = "ubi.mtd=fs";
  std::istringstream words(cmdline);
  std::string word;
  while (words >> word) {
    if (word.rfind(kWord, 0) == 0) return word.substr(sizeof kWord - 1);
  }
  return {};
}

}  // namespace agent
