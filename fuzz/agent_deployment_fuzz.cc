// Any bytes as a deployment: a refusal with a reason, or a deployment whose
// id is digits, whose every artifact has a lowercase SHA-256, and whose
// version, written to `pending`, reads back as it was.
#include <cstddef>
#include <cstdint>
#include <string>

#include "agent/ddi.h"
#include "agent/state.h"
#include "fuzz/agent_fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  std::string error;
  const auto deployment = agent::parse_deployment(body, &error);
  if (!deployment) {
    agent_fuzzing::check_reason(error);
    return 0;
  }
  if (!agent::is_action_id(deployment->id)) agent_fuzzing::broken("an id that is not digits");
  for (const agent::Artifact& artifact : deployment->artifacts) {
    if (artifact.sha256.size() != 64) agent_fuzzing::broken("a SHA-256 not of 64 digits");
    for (const char c : artifact.sha256) {
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
        agent_fuzzing::broken("a SHA-256 not in lowercase hexadecimal");
    }
  }
  agent::PendingAction action;
  action.id = deployment->id;
  action.phase = agent::Phase::kInstalling;
  action.old_slot = "1";
  action.version = deployment->version;
  action.waiting =
      deployment->artifacts.empty() ? std::string() : deployment->artifacts[0].filename;
  agent_fuzzing::check_pending_round_trip(action);
  return 0;
}
