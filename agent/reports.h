// What the agent tells the server about a deployment. Progress goes once,
// best effort; a closing report is stored before it is sent and sent again
// at every poll until the server takes it, and its action counts as
// finished from the moment it is stored: it is never carried out twice.
#pragma once

#include <string>

#include "agent/ddi.h"
#include "agent/log.h"
#include "agent/ports.h"
#include "agent/state.h"

namespace agent {

class Reports {
 public:
  Reports(Transport& transport, Log& log, std::string ledger_path);

  // The controller's base URL, which every report goes under.
  void set_base(const std::string& base_url) { base_ = base_url; }

  // A report that does not end the action: true when the server took it.
  bool send(const std::string& id, const Feedback& feedback);
  // Progress sent while the artifact streams: within `deadline_s`, the
  // transfer held meanwhile. True when the server took it.
  bool send_briefly(const std::string& id, const Feedback& feedback, uint32_t deadline_s);
  // Ends the action: stored, then sent.
  void close(const std::string& id, const Feedback& feedback);
  // Closing reports the server has not taken yet, sent again.
  void resend();
  // The action ended without a report of ours (a cancel the agent accepted).
  void forget(const std::string& id);
  bool finished(const std::string& id);

  // True when the server took `body` for `path` (under the base): 2xx, or
  // 404/410 (the action is gone there).
  bool post(const std::string& path, const std::string& body);

 private:
  Ledger load();
  void store(const Ledger& ledger);

  Transport& transport_;
  Log& log_;
  std::string ledger_path_;
  std::string base_;
};

}  // namespace agent
