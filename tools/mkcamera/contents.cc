/*
 * Builds, in memory, the bytes and text of each file the simulated camera gets, using only the
 * parsed options. environment_variables assembles the ordered name=value list. environment_copy
 * packs that list into one CRC-guarded copy. environment_copies calls both once per copy, with the
 * flag bytes and corruption that --env chose. The geometry, partition table, kernel command line
 * and EEPROM builders each read Options alone and return a value, so a caller can build everything
 * before writing. A list too large throws from environment_copy.
 */
#include "tools/mkcamera/contents.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "bootcfg/part_table.h"
#include "bootenv/bootenv.h"
#include "eeprom/dm2016.h"
#include "image/crc32.h"
#include "image/le.h"

namespace mkcamera {
namespace {

using bootenv::kEnvCopySize;

// The data area follows the CRC word and the flag byte.
constexpr size_t kEnvDataOffset = 5;
// The bytes the CRC covers: everything in a copy after its 5-byte header, entries and zero fill
// alike.
constexpr size_t kEnvDataSize = kEnvCopySize - kEnvDataOffset;

constexpr size_t kEepromSize = 256;

constexpr uint32_t kRecordDate = 0x07E60304;  // 2022/3/4

// What the default environment says was installed, sizes as if on a large
// enough partition.
struct Record {
  size_t partition;
  uint32_t version;
  uint64_t nominal_size;
};
const Record kRecords[] = {{bootcfg::kUboot, 0x04020224, 212992},
                           {bootcfg::kKer1, 0x0402020A, 2359296},
                           {bootcfg::kKer2, 0x0402020A, 2359296},
                           {bootcfg::kFs1, 0x28070050, 11534336},
                           {bootcfg::kFs2, 0x28070050, 11534336}};

// The running system's kernel arguments, without the newline.
std::string boot_arguments(int slot) {
  // The same text serves the default bootargs and, with a newline added, proc/cmdline, so the two
  // always agree; slot 2 gives ubi.mtd=fs2.
  return "mem=148M console=ttyAMA0,115200 ubi.mtd=fs" + std::to_string(slot) +
         " root=ubi0:rootfs rw rootfstype=ubifs init=/linuxrc";
}

std::string firmware_record(const char* name, uint32_t version, uint64_t size) {
  // Zero-initialised so the name field is NUL-padded past the copied name and any field not set
  // below is zero.
  bootcfg::FirmwareRecord record = {};
  std::snprintf(record.name, sizeof record.name, "%s", name);
  record.version = version;
  record.size = static_cast<uint32_t>(size);
  record.date = kRecordDate;
  char text[128];
  bootcfg::format_firmware_record(record, text);
  return text;
}

}  // namespace

Variables environment_variables(const Options& options) {
  Variables vars;
  // With --env empty the list starts empty and only --set adds to it; other modes start from the
  // defaults.
  if (options.env != EnvMode::kEmpty) {
    std::string n = std::to_string(options.slot);
    vars = {{"bootargs", boot_arguments(options.slot)},
            {"bootcmd", "nand read 0x82000000 ker" + n + " 0x400000; bootm 0x82000000"},
            {"bootdelay", "1"},
            {"baudrate", "115200"},
            {"ethaddr", "00:11:22:33:44:55"},
            {"ipaddr", "192.168.1.10"},
            {"serverip", "192.168.1.1"},
            {"netmask", "255.255.255.0"},
            {"gateway", "192.168.1.1"}};
    // One record per kRecords entry, named after its partition; an 8M fs1 gets size 8388608
    // instead of the nominal 11534336.
    for (const Record& record : kRecords) {
      const char* name = bootcfg::kPartitionNames[record.partition];
      uint64_t size = std::min(record.nominal_size, options.sizes[record.partition]);
      vars.emplace_back(name, firmware_record(name, record.version, size));
    }
  }
  // Edits apply in command-line order to the first entry of that name: --set a=1 --unset a --set
  // a=2 leaves a=2 at the end of the list.
  for (const EnvEdit& edit : options.edits) {
    auto found = std::find_if(vars.begin(), vars.end(),
                              [&](const auto& var) { return var.first == edit.name; });
    if (!edit.set) {
      if (found != vars.end()) vars.erase(found);
    } else if (found != vars.end()) {
      found->second = edit.value;
    } else {
      vars.emplace_back(edit.name, edit.value);
    }
  }
  return vars;
}

std::vector<uint8_t> environment_copy(const Variables& vars, uint8_t flag, bool corrupt) {
  // Zero-filled, so each entry's NUL and the list's closing NUL are already in place and only the
  // entry bytes need copying.
  std::vector<uint8_t> copy(kEnvCopySize, 0);
  size_t at = kEnvDataOffset;
  for (const auto& [name, value] : vars) {
    std::string entry = name + "=" + value;
    // The entry, its NUL and the list's closing NUL must fit.
    if (entry.size() + 2 > kEnvCopySize - at)
      bad("the environment does not fit in " + std::to_string(kEnvDataSize) + " bytes");
    std::memcpy(copy.data() + at, entry.data(), entry.size());
    at += entry.size() + 1;
  }
  // The CRC covers the whole data area, zero fill included, not only the used part.
  uint32_t crc = image::crc32(0, copy.data() + kEnvDataOffset, kEnvDataSize);
  // Inverting guarantees a mismatch while the data stays identical to a good copy.
  if (corrupt) crc = ~crc;
  image::store_le32(copy.data(), crc);
  copy[4] = flag;
  return copy;
}

EnvCopies environment_copies(const Options& options) {
  EnvCopies copies;
  // Both vectors stay empty, which main.cc reads as leaving env1 and env2 all 0xFF.
  if (options.env == EnvMode::kNone) return copies;
  // NOR marks copies active and obsolete; NAND counts, higher is newer.
  auto [flag0, flag1] = options.flags.value_or(
      options.nor_env
          ? std::pair<uint8_t, uint8_t>{bootenv::ACTIVE_FLAG_VALUE, bootenv::OBSOLETE_FLAG_VALUE}
          : std::pair<uint8_t, uint8_t>{2, 1});
  // One list serves both copies, so they differ only in the flag byte and, in the corrupt modes,
  // the CRC.
  Variables vars = environment_variables(options);
  bool corrupt0 = options.env == EnvMode::kCorrupt || options.env == EnvMode::kCorrupt0;
  bool corrupt1 = options.env == EnvMode::kCorrupt || options.env == EnvMode::kCorrupt1;
  copies.copy[0] = environment_copy(vars, flag0, corrupt0);
  copies.copy[1] = environment_copy(vars, flag1, corrupt1);
  return copies;
}

std::string geometry_text(const Options& options, size_t index) {
  std::string text = is_nor(options, index)
                         ? "type=nor\nerasesize=65536\nwritesize=1\noobsize=0\n"
                         : "type=nand\nerasesize=131072\nwritesize=2048\noobsize=64\n";
  if (!options.bad[index].empty()) {
    text += "bad=";
    bool first = true;
    for (uint64_t block : options.bad[index]) {
      if (!first) text += ",";
      text += std::to_string(block);
      first = false;
    }
    text += "\n";
  }
  return text;
}

std::string proc_mtd_text(const Options& options) {
  std::string text = "dev:    size   erasesize  name\n";
  for (size_t i = 0; i < kPartitionCount; ++i) {
    char line[64];
    std::snprintf(line, sizeof line, "mtd%zu: %08x %08x \"%s\"\n", i,
                  static_cast<unsigned>(options.sizes[i]),
                  is_nor(options, i) ? kNorEraseSize : kNandEraseSize, bootcfg::kPartitionNames[i]);
    text += line;
  }
  return text;
}

std::string cmdline_text(int slot) { return boot_arguments(slot) + "\n"; }

std::vector<uint8_t> eeprom_bytes(const Options& options) {
  // Only kChip has bytes; main.cc writes the empty result as a silent bus and removes the file for
  // an absent one.
  if (options.eeprom != Eeprom::kChip) return {};
  // The chip information, zero-padded; the rest of the chip is unwritten.
  std::vector<uint8_t> bytes(kEepromSize, 0xFF);
  // The chip-information area is zeroed first so a shorter string is followed by zero bytes;
  // copy_n stops at kChipInfoLength.
  std::fill_n(bytes.begin(), eeprom::kChipInfoLength, 0);
  const std::string chipinfo = options.chipinfo.value_or(eeprom::kChipInfoDefault);
  std::copy_n(chipinfo.begin(), std::min<size_t>(chipinfo.size(), eeprom::kChipInfoLength),
              bytes.begin());
  return bytes;
}

}  // namespace mkcamera
