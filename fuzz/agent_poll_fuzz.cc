// Any bytes as the answer to a poll: a refusal with a reason, or an answer
// whose sleep is one the "HH:MM:SS" form can give and whose action links
// yield only digit ids.
#include <cstddef>
#include <cstdint>
#include <string>

#include "agent/ddi.h"
#include "fuzz/agent_fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  std::string error;
  const auto poll = agent::parse_poll(body, &error);
  if (!poll) {
    agent_fuzzing::check_reason(error);
    return 0;
  }
  if (poll->sleep_s > 99 * 3600 + 59 * 60 + 59) agent_fuzzing::broken("a sleep past 99:59:59");
  for (const std::string* href : {&poll->deployment_href, &poll->cancel_href}) {
    const std::string id = agent::action_id_of(*href);
    if (!id.empty() && !agent::is_action_id(id)) agent_fuzzing::broken("an id that is not digits");
  }
  return 0;
}
