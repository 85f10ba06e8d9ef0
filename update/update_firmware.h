// Installation of an upgrade image into the slot that is not running: verify,
// plan, write and read back each planned row, then switch the boot slot.
#pragma once

#include <cstddef>
#include <cstdint>

#include "bootcfg/part_table.h"
#include "bootenv/bootenv.h"
#include "image/image.h"
#include "platform/platform.h"
#include "update/plan.h"
#include "update/progress.h"
#include "update/result.h"
#include "update/stream.h"

namespace update {

// The running slot from "ubi.mtd=fs1" / "ubi.mtd=fs2" in /proc/cmdline: 1, 2,
// or -1 when it cannot be told (after a perror-style report when the file
// cannot be opened).
int get_current_slot(platform::Platform& platform);

// The installation's outcome: 0, an InstallFailure, or a composed code
// (writer code | kResultWriteStage | partition bit, or read-back code |
// partition bit). Nothing touches flash or the environment before the first
// planned row is written, and bootargs/bootcmd are stored only after every row
// was written and read back. Refused with kBootConfigRefused before anything
// is written: boot variables that do not name the running slot (bootcmd's
// kernel included), and a target that resolves to the device of another
// partition, of the running slot or of an environment copy.
//
// `judged` is the image as the compatibility gate read it; without one the
// verification's open takes it. Every later read must find that file
// unchanged: a change found before anything is written is kVerifyFailed,
// after that FlashFailure::kImageChanged | the bit of the partition being
// written (whose record is then not stored), and the boot variables stay as
// they are. `progress`, when given, follows every stage and byte.
int32_t update_firmware(platform::Platform& platform, bootenv::EnvStore& env, const char* path,
                        image::ImageRecord* judged = nullptr, Progress* progress = nullptr);

// The same for an image read once from `stream`, whose header the gate
// judged into `judged` and which now stands before the first payload. Each
// row's payload is written as it arrives and checked (CRC-32, signed
// digest) once written and again as read back; a boot loader is held whole
// and checked before its partition is erased. A stream that ends, stalls,
// goes back or carries bytes that are not the judged ones fails with its
// InstallFailure (kStreamEnded, kStreamStalled, kStreamOutOfOrder,
// kStreamCorrupt): the row under way is not recorded, the boot variables
// stay as they are.
int32_t update_firmware_stream(platform::Platform& platform, bootenv::EnvStore& env,
                               ImageStream& stream, const image::ImageRecord& judged,
                               Progress* progress = nullptr);

}  // namespace update
