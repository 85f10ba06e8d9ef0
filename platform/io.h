// Whole transfers over a Platform: the one place that loops over partial
// reads and writes and retries interrupted calls.
//
// Each function goes on until `count` bytes moved, a call failed or a call
// moved nothing, and returns the number of bytes moved, or -1 with the failed
// call's errno. When a call moved nothing (for a read, the end of the file)
// the result falls short of `count` with errno 0: no system call failed, so a
// caller that reports the shortfall names its cause itself.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "platform/platform.h"

namespace platform {

ssize_t read_fully(Platform& platform, int fd, void* buffer, size_t count);
// From `offset` on; the descriptor's position is left as it was.
ssize_t pread_fully(Platform& platform, int fd, void* buffer, size_t count, uint64_t offset);
ssize_t write_fully(Platform& platform, int fd, const void* buffer, size_t count);

}  // namespace platform
