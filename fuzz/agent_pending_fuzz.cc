// Any bytes as the `pending` file (a power cut, a damaged flash): nothing,
// or an action with a digit id that is written back and read as the same.
#include <cstddef>
#include <cstdint>
#include <string>

#include "agent/state.h"
#include "fuzz/agent_fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto action = agent::parse_pending(text);
  if (!action) return 0;
  if (!agent::is_action_id(action->id)) agent_fuzzing::broken("an id that is not digits");
  agent_fuzzing::check_pending_round_trip(*action);
  return 0;
}
