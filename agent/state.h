// What the agent keeps across restarts, in files only root can read or
// write, replaced atomically: the action under way (state_dir/pending) and
// the actions it finished (state_dir/finished). Both are JSON, so no value
// a server chose can add a field or a line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace agent {

enum class Phase : uint8_t {
  kDeferred = 0,    // assigned, waiting (skip, maintenance window); nothing written yet
  kInstalling = 1,  // `update` is (or was, at a power cut) writing the other slot
  kRebooting = 2,   // installed; the next boot decides
  kTrial = 3,       // restarted into the new slot on trial; the health check decides
};

struct PendingAction {
  std::string id;  // digits only
  Phase phase = Phase::kDeferred;
  std::string old_slot;  // the slot running when the installation began ("1" or "2")
  std::string boot_id;   // the kernel's boot id then, empty when unknown
  std::string version;   // what was installed, for the report
  std::string waiting;   // kDeferred: why, as last reported
  // kTrial: why the new slot was given up (update --mark-bad ran), empty
  // while its trial goes on.
  std::string given_up;
};

std::string pending_text(const PendingAction& action);
// Nothing when the text is not a pending action.
std::optional<PendingAction> parse_pending(const std::string& text);

// The actions the agent has ended: their ids (newest last, at most
// kMaxFinished: an action is never carried out twice) and the closing
// reports the server has not taken yet (sent again at every poll).
struct Ledger {
  static constexpr size_t kMaxFinished = 64;
  static constexpr size_t kMaxUnsent = 8;
  struct Report {
    std::string id;
    std::string body;  // the feedback's JSON
  };
  std::vector<std::string> finished;
  std::vector<Report> unsent;

  bool is_finished(const std::string& id) const;
  // Records `id` as finished with its closing report still to send.
  void finish(const std::string& id, const std::string& body);
  void sent(const std::string& id);
};

std::string ledger_text(const Ledger& ledger);
// An unreadable ledger is an empty one: nothing is lost but the memory of
// old actions.
std::optional<Ledger> parse_ledger(const std::string& text);

// The slot that /proc/cmdline's text says is running ("ubi.mtd=fs2" gives
// "2"), or empty.
std::string running_slot(const std::string& cmdline);

}  // namespace agent
