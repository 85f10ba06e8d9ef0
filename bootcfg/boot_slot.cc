#include "bootcfg/boot_slot.h"

#include <cstddef>
#include <cstdio>
#include <cstring>

namespace bootcfg {
namespace {

// `c` as printed text: itself when visible, else a \xHH escape.
void readable_char(char c, char (&text)[8]) {
  unsigned char byte = static_cast<unsigned char>(c);
  if (byte > ' ' && byte < 0x7F)
    std::snprintf(text, sizeof text, "%c", c);
  else
    std::snprintf(text, sizeof text, "\\x%02X", byte);
}

template <size_t N>
SlotDigit find_after(char (&field)[N], const char* marker) {
  char* found = std::strstr(field, marker);
  if (found == nullptr) return {SlotDigitState::kNoMarker, nullptr};
  char* digit = found + std::strlen(marker);
  // The digit must not take the last byte, which only a terminator may hold.
  if (digit >= field + N - 1) return {SlotDigitState::kNoRoom, nullptr};
  return {SlotDigitState::kFound, digit};
}

}  // namespace

SlotDigit find_slot_digit(PartTable* table, BootVariable variable) {
  switch (variable) {
    case BootVariable::kBootArgs:
      return find_after(table->bootargs, "=fs");
    case BootVariable::kBootCmd:
      return find_after(table->bootcmd, "ker");
  }
  return {SlotDigitState::kNoMarker, nullptr};
}

void set_slot_digit(const SlotDigit& digit, int slot) { *digit.at = static_cast<char>('0' + slot); }

int point_boot_at_other_slot(platform::Stream& out, platform::Stream& err, int running,
                             PartTable* table) {
  const SlotDigit fs = find_slot_digit(table, BootVariable::kBootArgs);
  if (fs.state == SlotDigitState::kNoMarker) {
    platform::print(err, "cmdline: %s \n", table->bootargs);
    platform::put(err, "bootargs not find fs, maybe NFS!\n");
    return -1;
  }
  // A marker without room for a digit names no slot either.
  if (fs.state == SlotDigitState::kFound && running == 2 && *fs.at == '2') {
    set_slot_digit(fs, 1);
    platform::put(out, "  current is fs2 \n");
  } else if (fs.state == SlotDigitState::kFound && running == 1 && *fs.at == '1') {
    set_slot_digit(fs, 2);
    platform::put(out, "  current is fs1 \n");
  } else {
    platform::put(err, "unknow fs partition or cur fs mismatch bootargs fs!\n");
    return -1;
  }

  // The 148 MB memory split of older firmware becomes 128 MB.
  if (char* mem = std::strstr(table->bootargs, "mem=148M")) mem[5] = '2';

  const SlotDigit ker = find_slot_digit(table, BootVariable::kBootCmd);
  switch (ker.state) {
    case SlotDigitState::kFound:
      break;
    case SlotDigitState::kNoMarker:
      platform::put(err, " bootcmd is null!\n");
      return -1;
    case SlotDigitState::kNoRoom:
      platform::put(err, "bootcmd has no room for the kernel number!\n");
      return -1;
  }
  // The boot loader loads the kernel that bootcmd names; when that is not the
  // running slot's, the partition about to be erased is the one it boots next.
  if (*ker.at != static_cast<char>('0' + running)) {
    char found[8];
    readable_char(*ker.at, found);
    platform::print(err, "bootcmd ker%s mismatch cur fs%d!\n", found, running);
    return -1;
  }
  if (running == 2) {
    set_slot_digit(ker, 1);
    platform::put(out, "  current is ker2 \n");
  } else {
    set_slot_digit(ker, 2);
    platform::put(out, "  current is ker1 \n");
  }

  // The installed system takes its address from its own configuration, so
  // an address setting in the boot arguments is dropped.
  char* ip = std::strstr(table->bootargs, " ip=");
  if (ip == nullptr) {
    platform::put(out, "bootcmd do not have ip\n");
    return 0;
  }
  platform::put(out, "bootargs have ip\n");
  char* blank = std::strchr(ip + 1, ' ');
  if (blank == nullptr) {
    platform::put(out, "bootargs do not have blank\n");
    return 0;
  }
  // Removing text only shortens it, so the edit stays inside the field.
  std::memmove(ip, blank, std::strlen(blank) + 1);
  return 0;
}

}  // namespace bootcfg
