// What the agent's fuzz targets share: a finding, and the checks every
// parser's result must pass whatever the server or the state file said.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

#include "agent/ddi.h"
#include "agent/state.h"

namespace agent_fuzzing {

[[noreturn]] inline void broken(const char* what) {
  std::fputs(what, stderr);
  std::fputc('\n', stderr);
  std::abort();
}

// A refusal's reason goes into the log and into reports: whatever the input
// held, it stays one line without control bytes.
inline void check_reason(const std::string& error) {
  if (error.empty()) broken("a refusal without a reason");
  for (const char c : error) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) broken("a control byte in a reason");
  }
}

// What is written to `pending` reads back as the same action, so a server's
// string cannot add a field or change the phase.
inline void check_pending_round_trip(const agent::PendingAction& action) {
  const auto again = agent::parse_pending(agent::pending_text(action));
  if (!again) broken("a pending action that does not read back");
  if (again->id != action.id || again->phase != action.phase ||
      again->old_slot != action.old_slot || again->boot_id != action.boot_id ||
      again->version != action.version || again->waiting != action.waiting) {
    broken("a pending action that reads back changed");
  }
}

}  // namespace agent_fuzzing
