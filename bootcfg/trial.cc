#include "bootcfg/trial.h"

#include <cstring>
#include <vector>

namespace bootcfg {
namespace {

// In the boot loader's shell a single-quoted word ends only at the next
// quote; a backslash or a control character is not kept safely in every
// version of it, and a newline would end the command.
bool quotable(const char* value) {
  if (*value == '\0') return false;
  for (const char* c = value; *c != '\0'; ++c) {
    const auto byte = static_cast<unsigned char>(*c);
    if (byte == '\'' || byte == '\\' || byte < 0x20 || byte == 0x7F) return false;
  }
  return true;
}

// A decimal of at least 1, as the boot counter reads `bootlimit`.
bool valid_limit(const std::string& text) {
  if (text.empty() || text.size() > 9) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return std::stoul(text) >= 1;
}

// Commands of `text` split at ';' and blanks, with single quotes keeping a
// word whole: the part of the boot loader's language that altbootcmd uses.
std::vector<std::vector<std::string>> commands_of(const std::string& text) {
  std::vector<std::vector<std::string>> commands(1);
  std::string word;
  bool in_word = false;
  bool quoted = false;
  auto end_word = [&] {
    if (in_word) commands.back().push_back(word);
    word.clear();
    in_word = false;
  };
  for (char c : text) {
    if (quoted) {
      if (c == '\'')
        quoted = false;
      else
        word += c;
    } else if (c == '\'') {
      quoted = true;
      in_word = true;
    } else if (c == ';') {
      end_word();
      commands.emplace_back();
    } else if (c == ' ' || c == '\t') {
      end_word();
    } else {
      word += c;
      in_word = true;
    }
  }
  end_word();
  return commands;
}

// The slot whose kernel `bootcmd` loads: the digit after its first "ker".
int kernel_slot(const std::string& bootcmd) {
  const size_t at = bootcmd.find("ker");
  if (at == std::string::npos || at + 3 >= bootcmd.size()) return 0;
  const char digit = bootcmd[at + 3];
  return digit == '1' || digit == '2' ? digit - '0' : 0;
}

}  // namespace

std::optional<std::string> fallback_command(const char* bootargs, const char* bootcmd) {
  if (!quotable(bootargs) || !quotable(bootcmd)) return std::nullopt;
  return std::string("setenv bootargs '") + bootargs + "'; setenv bootcmd '" + bootcmd +
         "'; setenv upgrade_available; setenv bootcount; saveenv; run bootcmd";
}

int plan_trial(platform::Stream& err, bootenv::EnvStore& env, const PartTable& running,
               TrialPlan* plan) {
  *plan = TrialPlan{};
  const auto limit = bootenv::bootenv_lookup(env, "bootlimit");
  if (!limit) return 0;
  if (!valid_limit(*limit)) {
    platform::print(err, "bootlimit \"%s\" is not a number of boots of at least 1: no trial boot\n",
                    limit->c_str());
    return 0;
  }
  // The slot an installation writes is the running trial's way back: were
  // the installation to fail, the count would fall back onto broken flash.
  if (const auto trial = trial_under_way(env)) {
    platform::print(err,
                    "Slot %d is on trial: end its trial first (--mark-good keeps it, --mark-bad "
                    "goes back); an installation now would overwrite slot %d, its way back\n",
                    trial->slot, trial->fallback);
    return -1;
  }
  auto command = fallback_command(running.bootargs, running.bootcmd);
  if (!command) {
    platform::put(err,
                  "the running slot's bootargs or bootcmd cannot be kept in the boot loader's "
                  "altbootcmd (empty, or a quote, backslash or control character in it): no trial "
                  "boot could bring it back\n");
    return -1;
  }
  plan->armed = true;
  plan->altbootcmd = std::move(*command);
  return 0;
}

int store_switch(bootenv::EnvStore& env, const PartTable& table, const TrialPlan& plan) {
  if (!plan.armed) return flprog_set_boot_args(env, table);
  const bootenv::Assignment changes[] = {{"bootargs", table.bootargs},
                                         {"bootcmd", table.bootcmd},
                                         {"upgrade_available", "1"},
                                         {"bootcount", "0"},
                                         {"altbootcmd", plan.altbootcmd.c_str()}};
  return store_boot_switch(env, changes);
}

std::optional<TrialState> trial_under_way(bootenv::EnvStore& env) {
  const auto available = bootenv::bootenv_lookup(env, "upgrade_available");
  const auto altbootcmd = bootenv::bootenv_lookup(env, "altbootcmd");
  if (!available || *available != "1" || !altbootcmd) return std::nullopt;
  TrialState state;
  state.slot = kernel_slot(bootenv::bootenv_lookup(env, "bootcmd").value_or(""));
  state.bootcount = bootenv::bootenv_lookup(env, "bootcount").value_or("0");
  state.bootlimit = bootenv::bootenv_lookup(env, "bootlimit").value_or("");
  for (const auto& command : commands_of(*altbootcmd)) {
    if (command.size() != 3 || command[0] != "setenv") continue;
    if (command[1] == "bootargs") state.bootargs = command[2];
    if (command[1] == "bootcmd") state.bootcmd = command[2];
  }
  state.fallback = kernel_slot(state.bootcmd);
  return state;
}

int mark_good(platform::Platform& p, bootenv::EnvStore& env, int running) {
  const auto trial = trial_under_way(env);
  if (!trial) {
    platform::put(p.out(), "No trial boot under way: nothing to mark.\n");
    return 0;
  }
  // Confirming a slot that is not the one running would keep an untried
  // system as the camera's only way back.
  if (trial->slot == 0 || running != trial->slot) {
    platform::print(p.err(), "Slot %d is on trial but slot %d is running: not marked good.\n",
                    trial->slot, running);
    return -1;
  }
  if (store_boot_switch(env, kEndTrial) != 0) return -1;
  platform::print(p.out(), "Trial boot of slot %d ended: it stays.\n", trial->slot);
  return 0;
}

int mark_bad(platform::Platform& p, bootenv::EnvStore& env) {
  const auto trial = trial_under_way(env);
  if (!trial) {
    platform::put(p.out(), "No trial boot under way: nothing to mark.\n");
    return 0;
  }
  // The old slot's own variables, as the boot loader's fall-back would set
  // them; they must name a slot, or nothing would boot after the reboot.
  PartTable table = {};
  if (trial->fallback == 0 || trial->bootargs.empty() ||
      trial->bootargs.size() >= sizeof table.bootargs ||
      trial->bootcmd.size() >= sizeof table.bootcmd) {
    platform::put(p.err(), "altbootcmd names no slot to go back to: nothing changed.\n");
    return -1;
  }
  std::memcpy(table.bootargs, trial->bootargs.c_str(), trial->bootargs.size() + 1);
  std::memcpy(table.bootcmd, trial->bootcmd.c_str(), trial->bootcmd.size() + 1);
  const bootenv::Assignment changes[] = {{"bootargs", table.bootargs},
                                         {"bootcmd", table.bootcmd},
                                         kEndTrial[0],
                                         kEndTrial[1],
                                         kEndTrial[2]};
  if (store_boot_switch(env, changes) != 0) return -1;
  platform::print(p.out(), "\tFilesys will switch to fs%d after reboot!\n", trial->fallback);
  p.pause_seconds(3);
  return p.run_shell("reboot");
}

}  // namespace bootcfg
