/*
 * Prints the firmware report that -v and --show give. Both read the partition table from the
 * loaded environment and print a version line. They then list the firmware records through
 * print_records and add the trial line when a trial is under way. --show also goes on past a table
 * it could not read, runs cat /proc/mtd and dumps every environment entry through hs_printenv,
 * whose result becomes its own.
 */
#include "cli/report.h"

#include <cstring>

#include "bootcfg/part_table.h"
#include "bootcfg/trial.h"
#include "cli/options.h"
#include "image/entry_text.h"

namespace cli {
namespace {

using platform::print;
using platform::put;

enum class Report { kVersion, kShow };

void print_records(platform::Platform& p, const bootcfg::PartTable& table, Report report) {
  platform::Stream& out = p.out();
  for (const bootcfg::FirmwareRecord& record : table.records) {
    // A partition being rewritten, or left half written, is always shown,
    // and shown as such: its record no longer describes its bytes.
    const bool incomplete = bootcfg::record_incomplete(record);
    // The version report lists records that carry a version, and --show lists those that carry a
    // size; an incomplete record is listed in either case.
    bool listed = report == Report::kVersion ? record.version != 0 : record.size != 0;
    if (!listed && !incomplete) continue;
    // A record counts as current when its name occurs anywhere in bootargs or bootcmd, as a
    // substring, not as a whole word.
    const bool current = std::strstr(table.bootargs, record.name) != nullptr ||
                         std::strstr(table.bootcmd, record.name) != nullptr;
    if (incomplete)
      print(out, "%s:%s(incomplete)\n", record.name, current ? "(current)" : "");
    else if (current)
      print(out, "%s:(current)\n", record.name);
    else if (std::strstr(table.bootargs, "nfs") != nullptr &&
             std::strstr(record.name, "fs") != nullptr)
      print(out, "%s:(nfs)\n", record.name);
    else
      print(out, "%s:\n", record.name);
    // --show gives the size both in bytes and in KiB, while the version report gives KiB alone.
    const image::SizeForm size_form =
        report == Report::kVersion ? image::SizeForm::kKib : image::SizeForm::kBytesAndKib;
    print(out, "\tversion = %s\n", image::version_text(record.version).c_str());
    print(out, "\tsize    = %s\n", image::size_text(record.size, size_form).c_str());
    print(out, "\tdate    = %s\n", image::date_text(record.date).c_str());
  }
}

// Only a camera with a trial under way has this line.
void print_trial(platform::Platform& p, bootenv::EnvStore& env) {
  const auto trial = bootcfg::trial_under_way(env);
  if (!trial) return;
  print(p.out(), "Trial boot of slot %d: %s boots so far, limit %s, falls back to slot %d\n",
        trial->slot, trial->bootcount.c_str(), trial->bootlimit.c_str(), trial->fallback);
}

}  // namespace

void print_version_info(platform::Platform& p, bootenv::EnvStore& env) {
  bootcfg::PartTable table;
  bootcfg::flprog_get_part_table(env, &table);
  print(p.out(), "Vantiro update version: %s\n", kToolVersion);
  print_records(p, table, Report::kVersion);
  print_trial(p, env);
}

int show_uboot_info(platform::Platform& p, bootenv::EnvStore& env) {
  bootcfg::PartTable table;
  print(p.out(), "Vantiro update version: %s \n", "1.0.1");
  if (bootcfg::flprog_get_part_table(env, &table) < 0) {
    put(p.err(), "flprog_get_part_table faild!\n");
    // On a failed read the table is zeroed instead of being printed as half filled, and the report
    // goes on to the mtd and environment dump.
    std::memset(&table, 0, sizeof table);
  }
  print_records(p, table, Report::kShow);
  print_trial(p, env);
  put(p.out(), "\nMore details:\n\n");
  put(p.out(), "Mtd information: \n");
  p.run_shell("cat /proc/mtd ");
  // Negative when the environment is not loaded or its list runs past the end of the area; that
  // value is returned to the caller.
  int result = bootenv::hs_printenv(env);
  if (result < 0) {
    put(p.err(), "hs_printenv faild!\n");
    return result;
  }
  return 0;
}

}  // namespace cli
