// What the boot environment records about each partition, and the two boot
// variables that choose what boots next.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "bootenv/bootenv.h"

namespace bootcfg {

inline constexpr size_t kPartitionCount = 10;
// At once environment keys of the records and partition names in /proc/mtd.
inline constexpr const char* kPartitionNames[kPartitionCount] = {
    "uboot", "env1", "env2", "ker1", "ker2", "fs1", "fs2", "cfg", "oem", "rsd"};

enum PartitionIndex : size_t {
  kUboot = 0,
  kEnv1 = 1,
  kEnv2 = 2,
  kKer1 = 3,
  kKer2 = 4,
  kFs1 = 5,
  kFs2 = 6,
};

// What was last written to a partition; stored as
// "name:%s\tver:0x%08x\tsize:%u\tdate:0x%08x ".
struct FirmwareRecord {
  char name[32];
  uint32_t size;
  uint32_t version;
  uint32_t date;
};

struct PartTable {
  FirmwareRecord records[kPartitionCount];
  char bootargs[512];
  char bootcmd[512];
};

// A record whose partition is being rewritten, or whose rewrite never
// finished: present, but with size 0 (no payload is empty). Its name,
// version and date stay as they were, so the boot-loader rule still knows the
// installed variant.
bool record_incomplete(const FirmwareRecord& record);

// Index of a partition name in the list, or -1.
int partition_index(const char* name);

// Scans a record text; a text not starting with "name:" leaves the record
// zero, and fields after the first mismatch stay zero.
void parse_firmware_record(const char* text, FirmwareRecord* record);
// Formats the record text into `text` (at most 127 characters).
void format_firmware_record(const FirmwareRecord& record, char (&text)[128]);

// Fills the table from the environment: 0, or -1 when a stored bootargs or
// bootcmd does not fit its field (cutting it would store a broken one later).
int flprog_get_part_table(bootenv::EnvStore& env, PartTable* table);
// Stores the record under its own name: bootenv_assign's result.
int flprog_set_firmware_info(bootenv::EnvStore& env, const FirmwareRecord& record);
// Marks the records of the partitions at `indices` incomplete, in *table and
// in the environment with one save, before anything is erased:
// bootenv_assign_all's result. A record not stored yet is made under its
// partition name.
int flprog_mark_incomplete(bootenv::EnvStore& env, PartTable* table,
                           std::span<const size_t> indices);
// Stores the non-empty boot fields with one save: 0 when the environment on
// flash holds them afterwards (the copy the boot loader takes is read back
// when the save reported a failure, since one copy may have taken them), or
// nothing needed writing; -1 otherwise, the store then holding what the
// flash holds. Every variable of a slot switch joins this one save.
int flprog_set_boot_args(bootenv::EnvStore& env, const PartTable& table);
// The same for any switch's variables (a trial's with them): one save, and
// its outcome told by the flash.
int store_boot_switch(bootenv::EnvStore& env, std::span<const bootenv::Assignment> save);

}  // namespace bootcfg
