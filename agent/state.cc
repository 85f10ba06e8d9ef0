/*
 * Turns the pending action and the ledger into one-line JSON text and back, and reads the running
 * slot from the kernel command line. Parsing never throws: text that is not a JSON object gives
 * nothing, and fields of the wrong type read as empty. The ledger's methods keep each id at most
 * once in finished and at most one report per id in unsent, and they cap each list by dropping its
 * oldest entry.
 */
#include "agent/state.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <sstream>

#include "agent/ddi.h"

namespace agent {
namespace {

using nlohmann::json;

// Indexed by the Phase value, so the order must stay that of the enum: kTrial, 3, is the fourth
// word.
constexpr const char* kPhaseWords[] = {"deferred", "installing", "rebooting", "trial"};

std::string text_of(const json& object, const char* name) {
  const auto found = object.find(name);
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// Invalid UTF-8 is replaced instead of throwing; the text is one line ending in a newline.
std::string dump(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

}  // namespace

std::string pending_text(const PendingAction& action) {
  return dump(json{{"id", action.id},
                   {"phase", kPhaseWords[static_cast<size_t>(action.phase)]},
                   {"old_slot", action.old_slot},
                   {"boot_id", action.boot_id},
                   {"version", action.version},
                   {"waiting", action.waiting},
                   {"given_up", action.given_up}});
}

std::optional<PendingAction> parse_pending(const std::string& text) {
  const json document = json::parse(text, nullptr, false);
  if (!document.is_object()) return std::nullopt;
  PendingAction action;
  action.id = text_of(document, "id");
  const std::string phase = text_of(document, "phase");
  const auto* word = std::find(std::begin(kPhaseWords), std::end(kPhaseWords), phase);
  // An id that fails is_action_id or an unknown phase word rejects the whole record; the other
  // fields may be missing and then read as empty.
  if (!is_action_id(action.id) || word == std::end(kPhaseWords)) return std::nullopt;
  action.phase = static_cast<Phase>(word - std::begin(kPhaseWords));
  action.old_slot = text_of(document, "old_slot");
  action.boot_id = text_of(document, "boot_id");
  action.version = text_of(document, "version");
  action.waiting = text_of(document, "waiting");
  action.given_up = text_of(document, "given_up");
  return action;
}

bool Ledger::is_finished(const std::string& id) const {
  return std::find(finished.begin(), finished.end(), id) != finished.end();
}

// Removing any earlier report for the id before appending replaces it instead of duplicating it;
// past kMaxUnsent the oldest report is dropped while its id stays in finished.
void Ledger::finish(const std::string& id, const std::string& body) {
  if (!is_finished(id)) finished.push_back(id);
  if (finished.size() > kMaxFinished) finished.erase(finished.begin());
  sent(id);
  unsent.push_back({id, body});
  if (unsent.size() > kMaxUnsent) unsent.erase(unsent.begin());
}

void Ledger::sent(const std::string& id) {
  std::erase_if(unsent, [&id](const Report& report) { return report.id == id; });
}

std::string ledger_text(const Ledger& ledger) {
  json unsent = json::array();
  for (const auto& report : ledger.unsent)
    unsent.push_back({{"id", report.id}, {"body", report.body}});
  return dump(json{{"finished", ledger.finished}, {"unsent", unsent}});
}

std::optional<Ledger> parse_ledger(const std::string& text) {
  const json document = json::parse(text, nullptr, false);
  if (!document.is_object()) return std::nullopt;
  Ledger ledger;
  const auto finished = document.find("finished");
  if (finished != document.end() && finished->is_array()) {
    for (const json& id : *finished) {
      if (id.is_string() && is_action_id(id.get<std::string>()) &&
          ledger.finished.size() < Ledger::kMaxFinished) {
        ledger.finished.push_back(id.get<std::string>());
      }
    }
  }
  const auto unsent = document.find("unsent");
  if (unsent != document.end() && unsent->is_array()) {
    for (const json& report : *unsent) {
      const std::string id = report.is_object() ? text_of(report, "id") : std::string();
      const std::string body = report.is_object() ? text_of(report, "body") : std::string();
      // Entries with an invalid id or an empty body, and those past the cap, are skipped rather
      // than failing the whole ledger.
      if (is_action_id(id) && !body.empty() && ledger.unsent.size() < Ledger::kMaxUnsent) {
        ledger.unsent.push_back({id, body});
      }
    }
  }
  return ledger;
}

std::string running_slot(const std::string& cmdline) {
  constexpr char kWord[] = "ubi.mtd=fs";
  std::istringstream words(cmdline);
  std::string word;
  while (words >> word) {
    // sizeof counts the terminating NUL, so the cut starts just after the prefix: "ubi.mtd=fs1"
    // gives "1"; only the first matching word counts.
    if (word.rfind(kWord, 0) == 0) return word.substr(sizeof kWord - 1);
  }
  return {};
}

}  // namespace agent
