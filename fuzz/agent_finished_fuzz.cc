// Any bytes as the `finished` file: nothing, or a ledger within its bounds,
// of digit ids only, that is written back and read as the same.
#include <cstddef>
#include <cstdint>
#include <string>

#include "agent/ddi.h"
#include "agent/state.h"
#include "fuzz/agent_fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto ledger = agent::parse_ledger(text);
  // Unlike the other parsers, parse_ledger takes no error string, so a refusal has no reason to
  // check and simply ends the input.
  if (!ledger) return 0;
  if (ledger->finished.size() > agent::Ledger::kMaxFinished ||
      ledger->unsent.size() > agent::Ledger::kMaxUnsent) {
    agent_fuzzing::broken("a ledger past its bounds");
  }
  for (const std::string& id : ledger->finished) {
    if (!agent::is_action_id(id)) agent_fuzzing::broken("a finished id that is not digits");
  }
  for (const auto& report : ledger->unsent) {
    if (!agent::is_action_id(report.id) || report.body.empty())
      agent_fuzzing::broken("an unsent report without a digit id or a body");
  }
  // The text that ledger_text writes back must parse again to the same finished ids in the same
  // order and the same number of unsent reports.
  const auto again = agent::parse_ledger(agent::ledger_text(*ledger));
  if (!again || again->finished != ledger->finished ||
      again->unsent.size() != ledger->unsent.size())
    agent_fuzzing::broken("a ledger that reads back changed");
  // The sizes already matched above, so indexing `again` by i stays in range while each unsent
  // report is compared field by field.
  for (size_t i = 0; i < ledger->unsent.size(); ++i) {
    if (again->unsent[i].id != ledger->unsent[i].id ||
        again->unsent[i].body != ledger->unsent[i].body) {
      agent_fuzzing::broken("an unsent report that reads back changed");
    }
  }
  return 0;
}
