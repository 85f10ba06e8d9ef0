/*
 * Turns an install result code into a one-line message and records both in the result log. The log
 * is rewritten on each call as two fixed 256-byte, NUL-padded records: first the code in decimal,
 * then the message. The message is also echoed to standard error between the two writes.
 */
#include "cli/result_log.h"

#include <fcntl.h>

#include <cstdio>
#include <cstring>

#include "platform/io.h"
#include "update/result.h"

namespace cli {
namespace {

using update::InstallFailure;

struct NamedResult {
  int32_t code;
  const char* message;
};

// Searched in order and the first match wins. Codes with no entry fall through to the hexadecimal
// form.
constexpr NamedResult kNamedResults[] = {
    {0, "update success!"},
    {code(InstallFailure::kHeaderNotRead), "update faild!"},
    {code(InstallFailure::kVerifyFailed), "verify update firmware faild!"},
    {-3, "analysis update firmware faild!"},
    {code(InstallFailure::kBootConfigRefused), "update ptb partition faild!"},
    {-6, "update bld partition faild!"},
    {-7, "update hal partition faild!"},
    {-8, "update dsp partition faild!"},
    {code(InstallFailure::kNoKernel), "update kernel partition faild!"},
    {code(InstallFailure::kNoFileSystem), "update filesys partition faild!"},
    {-11, "update cmdline faild!"},
    {-12, "kernel 1 version mismatch!"},
    {-13, "kernel 2 version mismatch!"},
    {-14, "ddr dismatch!"},
    {code(InstallFailure::kStreamEnded), "update stream ended early!"},
    {code(InstallFailure::kStreamOutOfOrder), "update stream out of order!"},
    {code(InstallFailure::kStreamStalled), "update stream stalled!"},
    {code(InstallFailure::kStreamCorrupt), "update stream corrupted!"},
};

// Each record is written whole, so a code of -20 is stored as "-20\n" followed by 252 NULs. A
// message longer than 255 bytes is cut short by snprintf.
constexpr size_t kRecordSize = 256;

}  // namespace

void format_result_message(int32_t code, char* message, size_t size) {
  for (const NamedResult& named : kNamedResults) {
    if (named.code == code) {
      std::snprintf(message, size, "%s\n", named.message);
      return;
    }
  }
  // A negative code prints as its 32-bit two's complement, so -20 gives "ErrCode(0xffffffec)".
  std::snprintf(message, size, "ErrCode(0x%08x) \n", static_cast<uint32_t>(code));
}

int write_upfw_log(platform::Platform& p, int32_t code, const char* message) {
  char record[kRecordSize] = {};
  // Never through a link: one planted here would have the log overwrite
  // whatever it points to.
  platform::FileHandle log(p,
                           p.open(kResultLogPath, O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW, 0666));
  if (!log.valid()) {
    platform::print_error(p.err(), "open /mnt/nand/upfw.log");
    return -1;
  }
  std::snprintf(record, sizeof record, "%d\n", code);
  // A write that moves no bytes counts as failed here, but the second write below fails only on a
  // negative result.
  if (platform::write_fully(p, log.get(), record, sizeof record) <= 0) {
    platform::print_error(p.err(), "write /mnt/nand/upfw.log");
    return -1;
  }
  platform::put(p.err(), message);
  // Cleared again so a short message never carries the code line's tail.
  std::memset(record, 0, sizeof record);
  std::snprintf(record, sizeof record, "%s", message);
  ssize_t written = platform::write_fully(p, log.get(), record, sizeof record);
  if (written < 0) {
    platform::print_error(p.err(), "write upfw.log");
    return -1;
  }
  // The byte count of the message record, which is 256 when it was written in full.
  return static_cast<int>(written);
}

}  // namespace cli
