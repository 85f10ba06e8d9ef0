// What an installation will write where, decided from the image header and
// the camera's tables before anything is written.
#pragma once

#include <cstdint>

#include "bootcfg/mtd_table.h"
#include "bootcfg/part_table.h"
#include "bootenv/bootenv.h"
#include "image/image.h"
#include "image/signature.h"
#include "platform/output.h"

namespace update {

// Which kind of partition a row writes: the boot loader has no second copy,
// and a failure names the kind.
enum class RowRole { kBootLoader, kKernel, kFileSystem };

// What to write where: one partition of an installation, handed to the NAND
// writer and to the read-back.
struct UpdatePlanRow {
  char dev[32];      // MTD device path of the target partition
  char name[32];     // partition name; keys the firmware record after read-back
  uint32_t offset;   // payload position in the image file
  uint32_t size;     // payload length in bytes
  uint32_t flag;     // printed only
  uint32_t addr;     // printed only
  uint32_t version;  // a.b.c.d, recorded for the partition
  uint32_t date;     // year << 16 | month << 8 | day, recorded for the partition
  int pad;           // 1: fill a partial last page with 0xFF
  // What the installation checks the row by, filled by the planner.
  RowRole role;
  uint32_t crc32;        // the image entry's CRC-32
  bool signed_payload;   // the image is signed: `digest` is its SHA-256
  image::Digest digest;  // the signed digest of the payload
};

// Row k belongs to image entry k; a row is written only when selected.
struct UpdatePlan {
  uint8_t selected[image::kEntryCount];
  UpdatePlanRow rows[image::kEntryCount];
};

// Whether a boot-loader entry is a newer build of the installed variant:
// it has a payload, the same third version number (bits 8-15) as the `uboot`
// record and a strictly greater version.
bool bootloader_entry_qualifies(const image::ImageEntry& entry,
                                const bootcfg::FirmwareRecord& uboot_record);

// Plans the installation of `header` on a camera running `slot` (1 or 2):
// every qualifying boot loader onto the `uboot` device under the uboot
// record's name, the file system and the kernel onto the other slot's
// devices, each row filled from its image entry. `env_devices` are the
// devices of the environment copies. Returns 0 with *plan filled, or after
// the report on `err` the refusal (see InstallFailure in result.h):
//   -10 (kNoFileSystem) "No filesys image!", the image has no file system;
//   -9 (kNoKernel) "No filesys image!", the image has no kernel;
//   -2 (kVerifyFailed) a planned entry without a name, never verified;
//   -4 (kBootConfigRefused) a target that is a device of the running slot,
//      of another partition or of an environment copy, or two rows that
//      write one device. A target /proc/mtd
//      does not list ("/dev/") is no collision: the writer cannot open it.
// With a `signature` (an image whose signature was verified), each row
// carries its entry's signed digest.
int32_t plan_installation(platform::Stream& err, const image::ImageHeader& header,
                          const bootcfg::PartTable& table, const bootcfg::MtdDeviceTable& mtd,
                          const bootenv::BootEnvDeviceTable& env_devices, int slot,
                          UpdatePlan* plan, const image::SignatureBlock* signature = nullptr);

}  // namespace update
