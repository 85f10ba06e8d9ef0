// The action the agent is carrying out, kept across a reboot in a file only
// root can read or write (state_dir/pending), replaced atomically.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace agent {

enum class Phase : uint8_t {
  kDeferred = 0,    // assigned, waiting (skip, maintenance window); nothing written yet
  kInstalling = 1,  // `update` is (or was, at a power cut) writing the other slot
  kRebooting = 2,   // installed; the next boot decides
};

struct PendingAction {
  std::string id;
  Phase phase = Phase::kDeferred;
  std::string old_slot;  // the slot running when the installation began ("1" or "2")
  std::string boot_id;   // the kernel's boot id then, empty when unknown
  std::string version;   // what was installed, for the report
  std::string waiting;   // kDeferred: why, as last reported
};

std::string pending_text(const PendingAction& action);
// Nothing when the text is not a pending action.
std::optional<PendingAction> parse_pending(const std::string& text);

// The slot that /proc/cmdline's text says is running ("ubi.mtd=fs2" gives
// "2"), or empty.
std::string running_slot(const std::string& cmdline);

}  // namespace agent
