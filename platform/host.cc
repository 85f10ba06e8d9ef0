#include "platform/host.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>

#include <cerrno>
#include <ctime>

namespace platform {
namespace {

// The most an unprivileged process may ask for by default
// (/proc/sys/fs/pipe-max-size): eight of the stream's reads.
constexpr int kStreamPipeSize = 1 << 20;

}  // namespace

void fill_file_status(const struct stat& st, FileStatus* status) {
  status->size = static_cast<uint64_t>(st.st_size);
  status->mode = st.st_mode;
  status->device = static_cast<uint64_t>(st.st_dev);
  status->inode = static_cast<uint64_t>(st.st_ino);
  status->mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  status->ctime_ns = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  status->owner = st.st_uid;
}

int host_make_directory(const char* path, unsigned mode) {
  if (::mkdir(path, static_cast<mode_t>(mode)) != 0) return -1;
  return ::chmod(path, static_cast<mode_t>(mode));
}

int host_wait_readable(int fd, int timeout_ms) {
  struct pollfd one {};
  one.fd = fd;
  one.events = POLLIN;
  for (;;) {
    int ready = ::poll(&one, 1, timeout_ms);
    if (ready >= 0) return ready > 0 ? 1 : 0;
    if (errno != EINTR) return -1;
  }
}

int host_standard_input() {
  const int fd = ::fcntl(0, F_DUPFD_CLOEXEC, 3);
  if (fd < 0) return -1;
  // With the default 64 KiB the feeder and the tool take turns every half
  // erase block; a camera with one core pays a switch for each. Failing to
  // widen it (a file, a socket, an older kernel) only costs that.
  const int saved = errno;
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode)) ::fcntl(fd, F_SETPIPE_SZ, kStreamPipeSize);
  errno = saved;
  return fd;
}

uint64_t host_monotonic_ms() {
  struct timespec now;
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_nsec) / 1000000;
}

}  // namespace platform
