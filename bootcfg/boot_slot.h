// Which slot boots next, as the boot variables name it: bootargs by the digit
// after its first "=fs" ("ubi.mtd=fs1", the root file system's slot), bootcmd
// by the digit after its first "ker" ("nand read ... ker1", the kernel's).
#pragma once

#include "bootcfg/part_table.h"
#include "platform/output.h"

namespace bootcfg {

enum class BootVariable { kBootArgs = 0, kBootCmd = 1 };

enum class SlotDigitState { kFound = 0, kNoMarker = 1, kNoRoom = 2 };

struct SlotDigit {
  SlotDigitState state;
  char* at;  // the digit inside the field when kFound, else nullptr
};

// The slot digit of `variable` in *table is the character right after the
// variable's first marker; later markers do not count, as for the boot loader.
// It is found only with room for the field's terminator behind it: after a
// marker that ends a full field there is none (kNoRoom), after one that ends
// a shorter text it is the terminator, and setting it lengthens the text (the
// field is zero past its text, as flprog_get_part_table leaves it).
// set_slot_digit writes '0' + slot (1 or 2) at a found digit.
SlotDigit find_slot_digit(PartTable* table, BootVariable variable);
void set_slot_digit(const SlotDigit& digit, int slot);

// Points bootargs and bootcmd at the slot that is not `running`, as an
// installation does before writing that slot: 0, or -1 after the report on
// `err` (*table then half edited, not to be stored). Both variables must name
// `running` (1 or 2) first: a bootcmd naming the other kernel would boot the
// slot about to be written. On the way bootargs' "mem=148M" becomes
// "mem=128M" and its " ip=" setting is dropped; each step is told on `out`.
int point_boot_at_other_slot(platform::Stream& out, platform::Stream& err, int running,
                             PartTable* table);

}  // namespace bootcfg
