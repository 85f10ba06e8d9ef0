#include "bootcfg/settings.h"

#include <cstdio>
#include <cstring>

#include "bootcfg/boot_slot.h"
#include "bootcfg/part_table.h"
#include "bootcfg/trial.h"

namespace bootcfg {
namespace {

// Used when bootargs names no root partition (a network boot, say).
constexpr char kDefaultBootArgs[128] =
    "mem=256M console=ttyAMA0,115200 ubi.mtd=fs1 root=ubi0:rootfs rw rootfstype=ubifs "
    "init=/linuxrc";

}  // namespace

int set_variable(bootenv::EnvStore& env, const char* variable, const char* value) {
  return bootenv::bootenv_assign(env, variable, value);
}

int set_boot_delay(bootenv::EnvStore& env, uint8_t delay) {
  char text[4];
  std::snprintf(text, sizeof text, "%d", delay);
  return set_variable(env, "bootdelay", text);
}

int set_boot_slot(platform::Platform& p, bootenv::EnvStore& env, unsigned slot) {
  PartTable table;
  if (flprog_get_part_table(env, &table) < 0) {
    platform::put(p.err(), "get_env_mtd_table faild!\n");
    return -1;
  }
  const int target = slot == 1 ? 1 : 2;
  const SlotDigit kernel = find_slot_digit(&table, BootVariable::kBootCmd);
  if (kernel.state != SlotDigitState::kFound) {
    platform::put(p.err(), "Can't find kernel partition!\n");
    return -1;
  }
  set_slot_digit(kernel, target);
  SlotDigit root = find_slot_digit(&table, BootVariable::kBootArgs);
  if (root.state != SlotDigitState::kFound) {
    std::memset(table.bootargs, 0, sizeof table.bootargs);
    std::memcpy(table.bootargs, kDefaultBootArgs, sizeof kDefaultBootArgs);
    root = find_slot_digit(&table, BootVariable::kBootArgs);
  }
  set_slot_digit(root, target);
  // The person chose the slot: a trial under way ends with the same save.
  if (trial_under_way(env)) {
    const bootenv::Assignment changes[] = {{"bootargs", table.bootargs},
                                           {"bootcmd", table.bootcmd},
                                           kEndTrial[0],
                                           kEndTrial[1],
                                           kEndTrial[2]};
    return store_boot_switch(env, changes);
  }
  return flprog_set_boot_args(env, table);
}

int switch_system(platform::Platform& p, bootenv::EnvStore& env, unsigned slot) {
  if (slot != 1 && slot != 2) {
    platform::put(p.err(), "Unknown fs index, please choose 1 or 2\n");
    return -1;
  }
  // A slot whose installation never finished holds bytes nothing describes:
  // booting it is a gamble the person did not ask for.
  // (The records are filled even when a boot variable is too long to hold.)
  PartTable table;
  flprog_get_part_table(env, &table);
  for (size_t index : {slot == 1 ? kKer1 : kKer2, slot == 1 ? kFs1 : kFs2}) {
    if (!record_incomplete(table.records[index])) continue;
    platform::print(p.err(),
                    "Slot %u is incomplete: %s was not written whole; install firmware into it "
                    "first!\n",
                    slot, kPartitionNames[index]);
    return -1;
  }
  if (set_boot_slot(p, env, slot) != 0) return -1;
  platform::print(p.out(), "\tFilesys will switch to fs%d after reboot!\n", slot);
  p.pause_seconds(3);
  return p.run_shell("reboot");
}

}  // namespace bootcfg
