// The slot digits of bootargs and bootcmd: where they are, and the
// installation's switch of both to the slot that is not running.
#include "bootcfg/boot_slot.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/output.h"

namespace {

using bootcfg::BootVariable;
using bootcfg::PartTable;
using bootcfg::SlotDigitState;

// The other variable of a lookup case holds both markers: it must not change.
const char kBothMarkers[] = "ubi.mtd=fs1 ker1";

// A table as flprog_get_part_table leaves it: zero past each text.
PartTable table_of(const std::string& bootargs, const std::string& bootcmd) {
  // Value-initialized, so every byte is zero. std::string::copy writes no terminator of its own:
  // the zero after each text comes from here.
  PartTable table{};
  // At most sizeof − 1 bytes are copied, so the field's last byte always stays zero.
  bootargs.copy(table.bootargs, sizeof table.bootargs - 1);
  bootcmd.copy(table.bootcmd, sizeof table.bootcmd - 1);
  return table;
}

// `text` at the end of `length` characters: 511 fill a field.
std::string ending(const std::string& text, size_t length) {
  // ending("ker", 511) is 508 'x' followed by "ker", which fills a 511-character field up to the
  // terminator's byte.
  return std::string(length - text.size(), 'x') + text;
}

// A lookup case: the variable searched, its text, what find_slot_digit must report, and the text
// expected afterwards.
struct DigitCase {
  const char* case_name;
  BootVariable variable;
  std::string text;
  SlotDigitState state;
  std::string after;  // once slot 2 is set where a digit was found
};

class SlotDigitTest : public ::testing::TestWithParam<DigitCase> {};

TEST_P(SlotDigitTest, SetsTheDigitAfterTheFirstMarkerWhereItFits) {
  // Given one variable's text, only the digit after its first marker
  // changes, and only with room for the terminator behind it.
  const DigitCase& c = GetParam();
  // The variable not under test is filled with kBothMarkers. A lookup or write in the wrong field
  // would change it, and the final check catches that.
  const bool args = c.variable == BootVariable::kBootArgs;
  PartTable table = args ? table_of(c.text, kBothMarkers) : table_of(kBothMarkers, c.text);

  const bootcfg::SlotDigit digit = bootcfg::find_slot_digit(&table, c.variable);
  ASSERT_EQ(digit.state, c.state);
  // The digit is written only when found, so kNoMarker and kNoRoom cases must leave the text
  // exactly as given.
  if (digit.state == SlotDigitState::kFound) bootcfg::set_slot_digit(digit, 2);
  EXPECT_EQ(std::string(args ? table.bootargs : table.bootcmd), c.after);
  EXPECT_STREQ(args ? table.bootcmd : table.bootargs, kBothMarkers);
}

// The markers are "=fs" in bootargs and "ker" in bootcmd. Only the first marker counts: in
// "kernel", the 'n' after "ker" becomes '2', and the later "ker1" stays. When the marker ends the
// text, the digit takes the terminator's place and a new zero follows. When the marker ends a
// 511-character field, the digit would take the last byte, leaving no terminator, so the state is
// kNoRoom. With 510 characters, the digit fits at byte 510 and the terminator at byte 511.
INSTANTIATE_TEST_SUITE_P(
    Texts, SlotDigitTest,
    ::testing::Values(DigitCase{.case_name = "BootargsRoot",
                                .variable = BootVariable::kBootArgs,
                                .text = "console=ttyAMA0 ubi.mtd=fs1 root=ubi0:rootfs",
                                .state = SlotDigitState::kFound,
                                .after = "console=ttyAMA0 ubi.mtd=fs2 root=ubi0:rootfs"},
                      DigitCase{.case_name = "BootcmdKernel",
                                .variable = BootVariable::kBootCmd,
                                .text = "nand read 0x82000000 ker1 0x400000; bootm 0x82000000",
                                .state = SlotDigitState::kFound,
                                .after = "nand read 0x82000000 ker2 0x400000; bootm 0x82000000"},
                      DigitCase{.case_name = "OnlyTheFirstMarkerCounts",
                                .variable = BootVariable::kBootCmd,
                                .text = "nand read 0x82000000 kernel; run ker1",
                                .state = SlotDigitState::kFound,
                                .after = "nand read 0x82000000 ker2el; run ker1"},
                      DigitCase{.case_name = "NoRootMarker",
                                .variable = BootVariable::kBootArgs,
                                .text = "console=ttyAMA0 root=/dev/nfs rw",
                                .state = SlotDigitState::kNoMarker,
                                .after = "console=ttyAMA0 root=/dev/nfs rw"},
                      DigitCase{.case_name = "NoKernelMarker",
                                .variable = BootVariable::kBootCmd,
                                .text = "bootm 0x82000000",
                                .state = SlotDigitState::kNoMarker,
                                .after = "bootm 0x82000000"},
                      DigitCase{.case_name = "MarkerEndsTheText",
                                .variable = BootVariable::kBootCmd,
                                .text = "bootm ker",
                                .state = SlotDigitState::kFound,
                                .after = "bootm ker2"},
                      DigitCase{.case_name = "KernelMarkerEndsAFullField",
                                .variable = BootVariable::kBootCmd,
                                .text = ending("ker", 511),
                                .state = SlotDigitState::kNoRoom,
                                .after = ending("ker", 511)},
                      DigitCase{.case_name = "RootMarkerEndsAFullField",
                                .variable = BootVariable::kBootArgs,
                                .text = ending("=fs", 511),
                                .state = SlotDigitState::kNoRoom,
                                .after = ending("=fs", 511)},
                      // The digit then takes the last byte before the terminator's.
                      DigitCase{.case_name = "RoomForTheDigitOnly",
                                .variable = BootVariable::kBootArgs,
                                .text = ending("=fs", 510),
                                .state = SlotDigitState::kFound,
                                .after = ending("=fs2", 511)}),
    [](const auto& info) { return std::string(info.param.case_name); });

// Each pair differs only in its slot digit: fs1/fs2 after ubi.mtd=, and ker1/ker2 in the read
// command.
const char kArgs1[] = "mem=148M console=ttyAMA0,115200 ubi.mtd=fs1 root=ubi0:rootfs rw";
const char kArgs2[] = "mem=148M console=ttyAMA0,115200 ubi.mtd=fs2 root=ubi0:rootfs rw";
const char kCmd1[] = "nand read 0x82000000 ker1 0x400000; bootm 0x82000000";
const char kCmd2[] = "nand read 0x82000000 ker2 0x400000; bootm 0x82000000";

// A switch case: the running slot, both texts, the expected return value, and the exact text
// written to out and to err. The texts after the switch are checked only when the result is 0.
struct SwitchCase {
  const char* case_name;
  int running;
  std::string bootargs;
  std::string bootcmd;
  int result;
  std::string bootargs_after = "";  // when switched
  std::string bootcmd_after = "";
  const char* out;
  const char* err;
};

class OtherSlotTest : public ::testing::TestWithParam<SwitchCase> {};

TEST_P(OtherSlotTest, SwitchesOnlyWhenBothVariablesNameTheRunningSlot) {
  // Given the boot variables and the running slot, both variables are
  // pointed at the other slot, or the refusal says what does not match.
  const SwitchCase& c = GetParam();
  PartTable table = table_of(c.bootargs, c.bootcmd);
  platform::StringStream out;
  platform::StringStream err;

  // Expected output shows the order of the checks. Bootargs' root marker and digit come first,
  // with nothing printed to out when they fail. Then "current is fs<n>" is printed, and then
  // bootcmd's marker, room and digit are checked.
  EXPECT_EQ(bootcfg::point_boot_at_other_slot(out, err, c.running, &table), c.result);
  EXPECT_EQ(out.text(), c.out);
  EXPECT_EQ(err.text(), c.err);
  // Failed cases do not check the tables, so only a successful switch is held to the exact texts
  // after it.
  if (c.result == 0) {
    EXPECT_EQ(std::string(table.bootargs), c.bootargs_after);
    EXPECT_EQ(std::string(table.bootcmd), c.bootcmd_after);
  }
}

// These messages, odd spelling included, must match word for word. In FromSlot2DroppingTheAddress,
// the ip= parameter is removed along with its following space. A kernel digit that is no printable
// character is escaped as \x and two upper-case hex digits: \x00 for a terminator, \x7F for
// delete, and \xE9 for a high byte.
INSTANTIATE_TEST_SUITE_P(
    Tables, OtherSlotTest,
    ::testing::Values(
        // Older firmware's 148 MB memory split becomes 128 MB.
        SwitchCase{.case_name = "FromSlot1",
                   .running = 1,
                   .bootargs = kArgs1,
                   .bootcmd = kCmd1,
                   .result = 0,
                   .bootargs_after = "mem=128M console=ttyAMA0,115200 ubi.mtd=fs2 root=ubi0:rootfs "
                                     "rw",
                   .bootcmd_after = kCmd2,
                   .out = "  current is fs1 \n  current is ker1 \nbootcmd do not have ip\n",
                   .err = ""},
        SwitchCase{.case_name = "FromSlot2DroppingTheAddress",
                   .running = 2,
                   .bootargs = "console=ttyAMA0 ubi.mtd=fs2 ip=192.168.1.10::: root=ubi0:rootfs",
                   .bootcmd = kCmd2,
                   .result = 0,
                   .bootargs_after = "console=ttyAMA0 ubi.mtd=fs1 root=ubi0:rootfs",
                   .bootcmd_after = kCmd1,
                   .out = "  current is fs2 \n  current is ker2 \nbootargs have ip\n",
                   .err = ""},
        SwitchCase{.case_name = "NoRootInBootargs",
                   .running = 1,
                   .bootargs = "console=ttyAMA0 root=/dev/nfs rw",
                   .bootcmd = kCmd1,
                   .result = -1,
                   .out = "",
                   .err = "cmdline: console=ttyAMA0 root=/dev/nfs rw \n"
                          "bootargs not find fs, maybe NFS!\n"},
        SwitchCase{.case_name = "RootOnTheOtherSlot",
                   .running = 1,
                   .bootargs = kArgs2,
                   .bootcmd = kCmd1,
                   .result = -1,
                   .out = "",
                   .err = "unknow fs partition or cur fs mismatch bootargs fs!\n"},
        // A root marker without room for its digit names no slot: not a network boot.
        SwitchCase{.case_name = "RootMarkerEndsAFullField",
                   .running = 1,
                   .bootargs = ending("=fs", 511),
                   .bootcmd = kCmd1,
                   .result = -1,
                   .out = "",
                   .err = "unknow fs partition or cur fs mismatch bootargs fs!\n"},
        SwitchCase{.case_name = "NoKernelInBootcmd",
                   .running = 1,
                   .bootargs = kArgs1,
                   .bootcmd = "bootm 0x82000000",
                   .result = -1,
                   .out = "  current is fs1 \n",
                   .err = " bootcmd is null!\n"},
        SwitchCase{.case_name = "KernelMarkerEndsAFullField",
                   .running = 1,
                   .bootargs = kArgs1,
                   .bootcmd = ending("ker", 511),
                   .result = -1,
                   .out = "  current is fs1 \n",
                   .err = "bootcmd has no room for the kernel number!\n"},
        // The digit fits, but is the terminator: no slot is named.
        SwitchCase{.case_name = "KernelMarkerWithRoomForTheDigitOnly",
                   .running = 1,
                   .bootargs = kArgs1,
                   .bootcmd = ending("ker", 510),
                   .result = -1,
                   .out = "  current is fs1 \n",
                   .err = "bootcmd ker\\x00 mismatch cur fs1!\n"},
        // Booting the other kernel next would boot the slot about to be written.
        SwitchCase{.case_name = "KernelOfTheOtherSlot",
                   .running = 2,
                   .bootargs = kArgs2,
                   .bootcmd = kCmd1,
                   .result = -1,
                   .out = "  current is fs2 \n",
                   .err = "bootcmd ker1 mismatch cur fs2!\n"},
        SwitchCase{.case_name = "KernelDigitIsDelete",
                   .running = 1,
                   .bootargs = kArgs1,
                   .bootcmd = "run ker\x7F",
                   .result = -1,
                   .out = "  current is fs1 \n",
                   .err = "bootcmd ker\\x7F mismatch cur fs1!\n"},
        // A byte above 0x7F is escaped as itself, not as a negative char.
        SwitchCase{.case_name = "KernelDigitIsAHighByte",
                   .running = 1,
                   .bootargs = kArgs1,
                   .bootcmd = "run ker\xE9",
                   .result = -1,
                   .out = "  current is fs1 \n",
                   .err = "bootcmd ker\\xE9 mismatch cur fs1!\n"}),
    [](const auto& info) { return std::string(info.param.case_name); });

}  // namespace
