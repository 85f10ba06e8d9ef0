// What becomes of an action once `update` has run it: the restart that
// tells whether the new slot came up, the trial that keeps it or goes back,
// and an agent that stopped while `update` was installing. Each ends in one
// closing report.
#include "agent/agent.h"
#include "agent/system.h"
#include "agent/update_files.h"

namespace agent {

PollOutcome Agent::after_restart(const PendingAction& pending, bool* rebooting) {
  const std::string slot = current_slot();
  if (pending.phase == Phase::kTrial && !pending.given_up.empty()) {
    // update --mark-bad took the camera back; this boot runs the old slot.
    fail(pending.id, {pending.given_up + "; update --mark-bad gave up " + pending.version +
                      ": back on slot " + slot});
    drop_pending();
    return PollOutcome::kDone;
  }
  if (!slot.empty() && slot != pending.old_slot && pending.phase != Phase::kInstalling) {
    if (!trial_line().empty()) return trial(pending, rebooting);
    log_.line("action " + pending.id + ": success: running " + pending.version + " from slot " +
              slot);
    reports_.close(pending.id, feedback_of("closed", "success",
                                           {"running " + pending.version + " from slot " + slot}));
    drop_pending();
    return PollOutcome::kDone;
  }
  std::string why;
  if (pending.phase == Phase::kInstalling) {
    why =
        "the installation was interrupted (power lost or restarted); the camera runs the old "
        "slot " +
        slot;
  } else if (pending.phase == Phase::kTrial || counts_boots()) {
    // The boot loader's count ran out and it went back by itself.
    why = "the new slot did not come up; back on slot " + slot;
  } else {
    why = "the camera came back on the old slot " + slot;
  }
  fail(pending.id, {why});
  drop_pending();
  return PollOutcome::kDone;
}

PollOutcome Agent::trial(PendingAction pending, bool* rebooting) {
  const std::string slot = current_slot();
  const std::string running = "running " + pending.version + " from slot " + slot;
  const Feedback on_trial = feedback_of("proceeding", "none", {running + " on trial"});
  bool reached = false;
  bool asked = false;
  if (pending.phase != Phase::kTrial || pending.boot_id != boot_id()) {
    const bool first = pending.phase != Phase::kTrial;
    pending.phase = Phase::kTrial;
    pending.boot_id = boot_id();
    if (!save_pending(pending)) return PollOutcome::kBadSetup;
    if (first) {
      log_.line("action " + pending.id + ": slot " + slot + " on trial");
      reached = reports_.send(pending.id, on_trial);
      asked = true;
    }
  }
  std::string failed;  // why the new slot is given up; empty when it passed
  if (!config_.health_check.empty()) {
    const int status =
        runner_.run({"/bin/sh", "-c", config_.health_check}, config_.health_timeout_s, nullptr);
    if (status != 0) {
      failed = "the health check '" + config_.health_check + "' " +
               (status == 128 + 9
                    ? "did not end within " + std::to_string(config_.health_timeout_s) + " s"
                    : "ended with status " + std::to_string(status));
    }
  } else {
    // Reaching the server from the new slot is the check, for as long as a
    // health check may take.
    const double end = clock_.now() + config_.health_timeout_s;
    while (!reached) {
      if (asked) {
        const double left = end - clock_.now();
        if (left <= 0) {
          failed = "the server was not reached from slot " + slot + " within " +
                   std::to_string(config_.health_timeout_s) + " s";
          break;
        }
        // Stopped: the trial goes on at the agent's next start.
        if (!clock_.sleep(std::min<double>(config_.poll_floor_s, left))) {
          return PollOutcome::kServerError;
        }
      }
      reached = reports_.send(pending.id, on_trial);
      asked = true;
    }
  }
  if (failed.empty()) {
    std::string said;
    const int marked = runner_.run(update_command({"--mark-good"}), kCommandTimeout_s, &said);
    if (marked != 0) {
      fail(pending.id,
           {"update --mark-good ended with status " + std::to_string(marked) + ": " +
            last_line(said)},
           marked);
    } else {
      log_.line("action " + pending.id + ": success: slot " + slot + " kept");
      Feedback kept = feedback_of(
          "closed", "success",
          {running, (config_.health_check.empty() ? "the server was reached from slot " + slot
                                                  : std::string("the health check passed")) +
                        "; the trial ended: slot " + slot + " stays"});
      kept.code = marked;
      reports_.close(pending.id, kept);
    }
    drop_pending();
    return PollOutcome::kDone;
  }
  log_.line("action " + pending.id + ": " + failed + "; going back to slot " + pending.old_slot);
  pending.given_up = failed;
  if (!save_pending(pending)) return PollOutcome::kBadSetup;
  reports_.send(pending.id,
                feedback_of("proceeding", "none",
                            {failed + ": update --mark-bad, back to slot " + pending.old_slot}));
  std::string said;
  const int marked = runner_.run(update_command({"--mark-bad"}), kCommandTimeout_s, &said);
  if (marked != 0) {
    fail(pending.id,
         {failed,
          "update --mark-bad ended with status " + std::to_string(marked) + ": " + last_line(said)},
         marked);
    drop_pending();
    return PollOutcome::kDone;
  }
  // update restarts the camera into the old slot; the report follows.
  *rebooting = true;
  return PollOutcome::kDone;
}

PollOutcome Agent::after_agent_stopped(const PendingAction& pending) {
  // The agent stopped during an installation in this boot. While update
  // still holds its lock it is still writing: wait for it.
  int locked = 0;
  Fd lock = lock_file(config_.path(kUpdateLock), &locked);
  if (!lock.valid() && locked == -EWOULDBLOCK) {
    log_.line("action " + pending.id + ": update is still installing; waiting");
    return PollOutcome::kBusy;
  }
  lock.reset();
  const std::string message = result_message(config_.path(kResultLog));
  const auto log = read_file(config_.path(kResultLog));
  const bool switched = log && log->rfind("0\n", 0) == 0;
  if (switched) {
    PendingAction installed = pending;
    installed.phase = Phase::kRebooting;
    if (!save_pending(installed)) return PollOutcome::kBadSetup;
    log_.line("action " + pending.id +
              ": installed before the agent stopped; waiting for the "
              "restart");
    reports_.send(pending.id,
                  feedback_of("proceeding", "none", {message, "installed; waiting for a restart"}));
    return PollOutcome::kDone;
  }
  fail(pending.id, {"the agent stopped during the installation; update's last result: " +
                    (message.empty() ? std::string("none") : message)});
  drop_pending();
  return PollOutcome::kDone;
}

}  // namespace agent
