/*
 * Sends the agent's reports to the server and keeps closing reports in a ledger file so they
 * outlive restarts. Each ledger change reloads the file, edits it and writes it back whole, so no
 * copy is held between calls. close marks the action finished and stores its report before
 * posting, then clears the report once the server takes it; resend retries whatever is left at
 * each poll.
 */
#include "agent/reports.h"

#include "agent/system.h"

namespace agent {

Reports::Reports(Transport& transport, Log& log, std::string ledger_path)
    : transport_(transport), log_(log), ledger_path_(std::move(ledger_path)) {}

// A missing file gives an empty ledger without a word; one that does not parse is logged and also
// treated as empty.
Ledger Reports::load() {
  const auto text = read_file(ledger_path_);
  if (!text) return {};
  auto ledger = parse_ledger(*text);
  if (!ledger) log_.line("ignoring " + ledger_path_ + ": not the agent's record");
  return ledger ? *ledger : Ledger();
}

void Reports::store(const Ledger& ledger) {
  if (int failed = write_file_atomically(ledger_path_, ledger_text(ledger), 0600); failed != 0) {
    log_.line("cannot write " + ledger_path_ + ": " + errno_text(failed));
  }
}

// A 404 or 410 counts as taken, so the report leaves the ledger instead of staying to be sent
// again for an action the server no longer has.
bool Reports::post(const std::string& path, const std::string& body) {
  const HttpResponse answer = transport_.request("POST", base_ + path, body);
  if (answer.status >= 200 && answer.status < 300) return true;
  if (answer.status == 404 || answer.status == 410) {
    log_.line("report to " + path + ": the action no longer exists at the server");
    return true;
  }
  log_.line("report to " + path + ": " +
            (answer.status == 0 ? answer.error : "HTTP " + std::to_string(answer.status)));
  return false;
}

bool Reports::send(const std::string& id, const Feedback& feedback) {
  return post("/deploymentBase/" + id + "/feedback", feedback_json(feedback));
}

// Unlike post, a 404 or 410 here returns false.
bool Reports::send_briefly(const std::string& id, const Feedback& feedback, uint32_t deadline_s) {
  const std::string path = "/deploymentBase/" + id + "/feedback";
  const HttpResponse answer =
      transport_.request_briefly("POST", base_ + path, feedback_json(feedback), deadline_s);
  if (answer.status >= 200 && answer.status < 300) return true;
  log_.line("report to " + path + ": " +
            (answer.status == 0 ? answer.error : "HTTP " + std::to_string(answer.status)));
  return false;
}

void Reports::close(const std::string& id, const Feedback& feedback) {
  Ledger ledger = load();
  const std::string body = feedback_json(feedback);
  ledger.finish(id, body);
  store(ledger);
  if (post("/deploymentBase/" + id + "/feedback", body)) {
    ledger.sent(id);
    store(ledger);
  }
}

void Reports::resend() {
  Ledger ledger = load();
  if (ledger.unsent.empty()) return;
  // Iterates a copy because each success removes entries from ledger.unsent; the file is rewritten
  // only when at least one report was taken.
  const auto unsent = ledger.unsent;
  for (const auto& report : unsent) {
    if (post("/deploymentBase/" + report.id + "/feedback", report.body)) ledger.sent(report.id);
  }
  if (ledger.unsent.size() != unsent.size()) store(ledger);
}

void Reports::forget(const std::string& id) {
  Ledger ledger = load();
  if (ledger.is_finished(id)) return;
  ledger.finished.push_back(id);
  if (ledger.finished.size() > Ledger::kMaxFinished) ledger.finished.erase(ledger.finished.begin());
  store(ledger);
}

bool Reports::finished(const std::string& id) { return load().is_finished(id); }

}  // namespace agent
