// Trial boots of a freshly switched slot, on cameras whose boot loader counts
// boots in the environment (U-Boot's boot counter): the integrator sets
// `bootlimit`, and every switch to a new slot then arms `upgrade_available=1`,
// `bootcount=0` and an `altbootcmd` that brings the old slot back. The boot
// loader raises `bootcount` at each boot while `upgrade_available` is 1 and
// runs `altbootcmd` once it exceeds `bootlimit`; the new system ends the trial
// with --mark-good. A camera without `bootlimit` never sees any of it.
#pragma once

#include <optional>
#include <string>

#include "bootcfg/part_table.h"
#include "bootenv/bootenv.h"
#include "platform/platform.h"

namespace bootcfg {

// What the switch adds to bootargs and bootcmd.
struct TrialPlan {
  bool armed = false;
  std::string altbootcmd;  // when armed
};

// The boot-loader command that makes `bootargs` and `bootcmd` current again,
// ends the trial, saves and boots them, with each value in single quotes:
//   setenv bootargs '...'; setenv bootcmd '...'; setenv upgrade_available;
//   setenv bootcount; saveenv; run bootcmd
// None when a value cannot be kept whole in single quotes by the boot
// loader's shell (a quote, a backslash or a control character in it) or is
// empty (setenv would delete the variable).
std::optional<std::string> fallback_command(const char* bootargs, const char* bootcmd);

// Decides whether the coming switch arms a trial: only when the environment
// holds `bootlimit`. `running` holds the boot variables that start the
// running slot, as stored before the switch edits them. 0, or -1 after a
// report on `err` when the trial cannot be armed safely, or when a trial is
// still under way (the slot about to be written is its way back): the
// installation is then refused before anything is erased. A `bootlimit` that is no decimal of
// at least 1 arms nothing (the boot counter ignores it too) and says so.
int plan_trial(platform::Stream& err, bootenv::EnvStore& env, const PartTable& running,
               TrialPlan* plan);

// The switch: the table's bootargs and bootcmd and, when armed, the trial's
// three variables, all in one environment save, so that power lost during it
// leaves either the old environment or the whole new one. Without a trial it
// is exactly flprog_set_boot_args.
int store_switch(bootenv::EnvStore& env, const PartTable& table, const TrialPlan& plan);

// A trial under way, as the environment tells it.
struct TrialState {
  int slot = 0;           // on trial: the slot bootcmd names (0 when it names none)
  int fallback = 0;       // the slot altbootcmd brings back (0 when it names none)
  std::string bootcount;  // as stored
  std::string bootlimit;  // as stored
  std::string bootargs;   // what altbootcmd makes current (empty when unreadable)
  std::string bootcmd;
};
// None when no trial is under way (`upgrade_available` is not 1 or there is
// no `altbootcmd`).
std::optional<TrialState> trial_under_way(bootenv::EnvStore& env);

// The assignments that end a trial (remove its three variables).
inline constexpr bootenv::Assignment kEndTrial[] = {
    {"upgrade_available", nullptr}, {"bootcount", nullptr}, {"altbootcmd", nullptr}};

// --mark-good: ends the trial of the running slot in one save and says so on
// `out`; without a trial says so and writes nothing. 0, or -1 after a report
// on `err` (not running the slot on trial, or the save failed).
int mark_good(platform::Platform& platform, bootenv::EnvStore& env, int running);

// --mark-bad: makes the slot the trial falls back to current now, ends the
// trial in the same save and reboots, as a switch does; without a trial says
// so and writes nothing. 0 once the reboot command returned 0, else non-zero.
int mark_bad(platform::Platform& platform, bootenv::EnvStore& env);

}  // namespace bootcfg
