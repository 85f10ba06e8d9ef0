#include "update/update_firmware.h"

#include <fcntl.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bootcfg/mtd_table.h"
#include "image/crc32.h"
#include "image/entry_text.h"
#include "image/signature.h"
#include "platform/io.h"
#include "update/execute.h"

namespace update {
namespace {

// `c` as printed text: itself when visible, else a \xHH escape.
void readable_char(char c, char (&text)[8]) {
  unsigned char byte = static_cast<unsigned char>(c);
  if (byte > ' ' && byte < 0x7F)
    std::snprintf(text, sizeof text, "%c", c);
  else
    std::snprintf(text, sizeof text, "\\x%02X", byte);
}

// Points bootargs and bootcmd at the slot that is not running. 0, or
// kBootConfigRefused after the report of what does not match.
int32_t edit_boot_variables(platform::Platform& p, int slot, bootcfg::PartTable* table) {
  char* bootargs = table->bootargs;
  char* fs = std::strstr(bootargs, "=fs");
  if (fs == nullptr) {
    platform::print(p.err(), "cmdline: %s \n", bootargs);
    platform::put(p.err(), "bootargs not find fs, maybe NFS!\n");
    return code(InstallFailure::kBootConfigRefused);
  }
  if (slot == 2 && fs[3] == '2') {
    fs[3] = '1';
    platform::put(p.out(), "  current is fs2 \n");
  } else if (slot == 1 && fs[3] == '1') {
    fs[3] = '2';
    platform::put(p.out(), "  current is fs1 \n");
  } else {
    platform::put(p.err(), "unknow fs partition or cur fs mismatch bootargs fs!\n");
    return code(InstallFailure::kBootConfigRefused);
  }

  // The 148 MB memory split of older firmware becomes 128 MB.
  if (char* mem = std::strstr(bootargs, "mem=148M")) mem[5] = '2';

  char* bootcmd = table->bootcmd;
  char* ker = std::strstr(bootcmd, "ker");
  if (ker == nullptr) {
    platform::put(p.err(), " bootcmd is null!\n");
    return code(InstallFailure::kBootConfigRefused);
  }
  // When "ker" ends a full field the digit would overwrite the terminator.
  size_t digit = static_cast<size_t>(ker - bootcmd) + 3;
  if (digit >= sizeof table->bootcmd - 1) {
    platform::put(p.err(), "bootcmd has no room for the kernel number!\n");
    return code(InstallFailure::kBootConfigRefused);
  }
  // The boot loader loads the kernel that bootcmd names; when that is not the
  // running slot's, the partition about to be erased is the one it boots next.
  if (bootcmd[digit] != static_cast<char>('0' + slot)) {
    char found[8];
    readable_char(bootcmd[digit], found);
    platform::print(p.err(), "bootcmd ker%s mismatch cur fs%d!\n", found, slot);
    return code(InstallFailure::kBootConfigRefused);
  }
  if (slot == 2) {
    bootcmd[digit] = '1';
    platform::put(p.out(), "  current is ker2 \n");
  } else {
    bootcmd[digit] = '2';
    platform::put(p.out(), "  current is ker1 \n");
  }

  // The installed system takes its address from its own configuration, so
  // an address setting in the boot arguments is dropped.
  char* ip = std::strstr(bootargs, " ip=");
  if (ip == nullptr) {
    platform::put(p.out(), "bootcmd do not have ip\n");
    return 0;
  }
  platform::put(p.out(), "bootargs have ip\n");
  char* blank = std::strchr(ip + 1, ' ');
  if (blank == nullptr) {
    platform::put(p.out(), "bootargs do not have blank\n");
    return 0;
  }
  // Removing text only shortens it, so the edit stays inside the field.
  std::memmove(ip, blank, std::strlen(blank) + 1);
  return 0;
}

}  // namespace

int get_current_slot(platform::Platform& p) {
  platform::FileHandle file(p, p.open("/proc/cmdline", O_RDONLY));
  if (!file.valid()) {
    platform::print_error(p.err(), "open /proc/cmdline");
    return -1;
  }
  char text[1024] = {};
  platform::read_fully(p, file.get(), text, sizeof text - 1);  // what arrived counts
  file.reset();
  if (std::strstr(text, "ubi.mtd=fs1") != nullptr) return 1;
  if (std::strstr(text, "ubi.mtd=fs2") != nullptr) return 2;
  return -1;
}

int drop_caches(platform::Platform& p) {
  if (p.run_shell("echo 3 > /proc/sys/vm/drop_caches") != 0) {
    platform::put(p.err(), "clean memory failed! \n");
    return -1;
  }
  p.run_shell("sync");
  return 0;
}

int32_t update_firmware(platform::Platform& p, bootenv::EnvStore& env, const char* path,
                        image::ImageRecord* judged, Progress* progress) {
  image::ImageRecord own;
  image::ImageRecord* record = judged != nullptr ? judged : &own;
  int slot = get_current_slot(p);
  platform::print(p.out(), "Verify image %s \n", path != nullptr ? path : "");
  image::ByteCounter counted;
  if (progress != nullptr) {
    // Until the plan is known, every named payload might be written and read back.
    if (record->taken) {
      image::ImageHeader judged_header;
      image::decode_header(record->header, &judged_header);
      progress->set_total(3 * image::image_verify_bytes(judged_header));
    }
    counted = [progress](uint64_t bytes) { progress->advance(bytes); };
  }
  if (image::image_verify(p, path, record, counted) != 0) {
    platform::put(p.err(), "Verify update firmware faild!\n");
    return code(InstallFailure::kVerifyFailed);
  }
  image::ImageHeader header;
  if (int read = image::image_get_header_info(p, path, &header, record); read != 0) {
    if (read == image::kImageChanged) {
      platform::put(p.err(), "Verify update firmware faild!\n");
      return code(InstallFailure::kVerifyFailed);
    }
    platform::put(p.err(), "image_get_header_info faild!\n");
    return code(InstallFailure::kHeaderNotRead);
  }

  platform::put(p.out(), "Get old ptb information!\n");
  bootcfg::PartTable table;
  if (bootcfg::flprog_get_part_table(env, &table) < 0) {
    platform::put(p.err(), "flprog_get_part_table faild!\n");
    return code(InstallFailure::kBootConfigRefused);
  }
  platform::put(p.out(), "Get mtd device information!\n");
  bootcfg::MtdDeviceTable mtd;
  if (bootcfg::get_mtd_info(p, &mtd) != 0) {
    platform::put(p.err(), "get_mtd_info faild!\n");
    return code(InstallFailure::kBootConfigRefused);
  }

  if (int32_t edited = edit_boot_variables(p, slot, &table); edited != 0) return edited;

  // A signed image: every payload must be the signed bytes.
  image::SignatureBlock signature;
  const bool signed_image =
      record->signature_checked && image::decode_signature_block(record->header, &signature);
  UpdatePlan plan;
  if (int32_t refused = plan_installation(p.err(), header, table, mtd, env.devices(), slot, &plan,
                                          signed_image ? &signature : nullptr);
      refused != 0)
    return refused;

  ImageFileSource image(p, path, *record);
  if (int32_t failed = execute_plan(p, env, header, plan, image, &table, progress); failed != 0)
    return failed;

  if (progress != nullptr) progress->stage(Stage::kSwitch);
  if (bootcfg::flprog_set_boot_args(env, table) < 0) {
    platform::put(p.err(), "set boot args  faild!\n");
    return code(InstallFailure::kBootArgsNotStored);
  }
  return 0;
}

}  // namespace update
