// Any bytes as a cancel action: a refusal with a reason, or two ids of
// digits (they shape request paths).
#include <cstddef>
#include <cstdint>
#include <string>

#include "agent/ddi.h"
#include "fuzz/agent_fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  std::string error;
  const auto cancel = agent::parse_cancel(body, &error);
  if (!cancel) {
    agent_fuzzing::check_reason(error);
    return 0;
  }
  if (!agent::is_action_id(cancel->id) || !agent::is_action_id(cancel->stop_id))
    agent_fuzzing::broken("an id that is not digits");
  return 0;
}
