/*
 * Implements the whole-transfer helpers over Platform's read, pread and write with one loop,
 * transfer_fully. The loop passes each lambda the count done so far. The lambda advances the
 * buffer by that count, and for pread the offset too, and asks for the rest.
 */
#include "platform/io.h"

#include <cerrno>

namespace platform {
namespace {

// Runs `transfer(done)` until `count` bytes moved; see io.h for the result.
template <typename Transfer>
ssize_t transfer_fully(size_t count, Transfer transfer) {
  size_t done = 0;
  while (done < count) {
    const ssize_t n = transfer(done);
    if (n < 0) {
      // An interrupted call moved nothing, so it is retried without counting.
      if (errno == EINTR) continue;
      // Bytes already moved are not reported once a later call fails.
      return -1;
    }
    if (n == 0) {
      errno = 0;
      break;
    }
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

}  // namespace

ssize_t read_fully(Platform& platform, int fd, void* buffer, size_t count) {
  auto* bytes = static_cast<uint8_t*>(buffer);
  return transfer_fully(count,
                        [&](size_t done) { return platform.read(fd, bytes + done, count - done); });
}

ssize_t pread_fully(Platform& platform, int fd, void* buffer, size_t count, uint64_t offset) {
  auto* bytes = static_cast<uint8_t*>(buffer);
  return transfer_fully(count, [&](size_t done) {
    // Reading at offset + done resumes at the next unread byte without moving the descriptor's
    // position.
    return platform.pread(fd, bytes + done, count - done, static_cast<int64_t>(offset + done));
  });
}

ssize_t write_fully(Platform& platform, int fd, const void* buffer, size_t count) {
  const auto* bytes = static_cast<const uint8_t*>(buffer);
  return transfer_fully(
      count, [&](size_t done) { return platform.write(fd, bytes + done, count - done); });
}

}  // namespace platform
