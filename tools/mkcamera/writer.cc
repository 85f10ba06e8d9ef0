/*
 * Creates ROOT's contents through directory descriptors. Each call resolves a single name relative
 * to an already-open directory, with no symbolic link followed. Every descriptor from directory()
 * or adopt() is kept in fds_ and closed when the Writer is destroyed, so callers never close them.
 * file() refuses anything but a regular file and only then truncates, writes the data and appends
 * 0xFF filler. Every failure becomes a WriteFailure naming ROOT plus the inner path and errno's
 * text. open_root() runs first and supplies the descriptor the other calls build on.
 */
#include "tools/mkcamera/writer.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace mkcamera {
namespace {

// Loops because write may store only part of the buffer. EINTR is retried. A zero-byte write sets
// errno to EIO so the caller's strerror still has a real cause.
bool write_all(int fd, const void* data, size_t size) {
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  while (size > 0) {
    ssize_t n = ::write(fd, bytes, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    bytes += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool directory_is_empty(int fd) {
  // fdopendir takes ownership of the descriptor it is given, and closedir closes it. Working on a
  // duplicate leaves the caller's fd open for later use.
  int copy = dup(fd);
  if (copy < 0) return false;
  DIR* dir = fdopendir(copy);
  if (dir == nullptr) {
    ::close(copy);
    return false;
  }
  bool empty = true;
  while (dirent* entry = readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
      empty = false;
      break;
    }
  }
  closedir(dir);
  return empty;
}

}  // namespace

Writer::~Writer() {
  for (int fd : fds_) ::close(fd);
}

void Writer::fail(const std::string& path) const {
  throw WriteFailure{root_ + "/" + path + ": " + std::strerror(errno)};
}

int Writer::directory(int parent, const std::string& parent_path, const char* name) {
  std::string path = parent_path.empty() ? name : parent_path + "/" + name;
  if (mkdirat(parent, name, 0755) != 0 && errno != EEXIST) fail(path);
  // EEXIST is accepted above, so an existing directory is reused. O_NOFOLLOW with O_DIRECTORY
  // makes a symbolic link or a plain file at `name` fail here, and fail() turns that into a
  // WriteFailure.
  int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) fail(path);
  fds_.push_back(fd);
  return fd;
}

void Writer::file(int dir, const std::string& dir_path, const char* name, const void* data,
                  size_t size, uint64_t erased) {
  std::string path = dir_path + "/" + name;
  // O_NONBLOCK: a FIFO left where a file belongs must not hang the open.
  int fd = openat(dir, name, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
  if (fd < 0) fail(path);
  struct stat st;
  if (fstat(fd, &st) != 0) {
    int saved = errno;
    ::close(fd);
    errno = saved;
    fail(path);
  }
  // Truncate only after the check, so that no device node is ever emptied.
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    throw WriteFailure{root_ + "/" + path + ": not a regular file"};
  }
  bool ok = ftruncate(fd, 0) == 0 && write_all(fd, data, size);
  // One 4 MiB buffer of 0xFF is built on first use and shared by all calls. A 10 MiB erased tail
  // goes out as writes of 4, 4 and 2 MiB.
  static const std::vector<uint8_t> ff(4 * kMiB, 0xFF);
  while (ok && erased > 0) {
    size_t chunk = static_cast<size_t>(std::min<uint64_t>(erased, ff.size()));
    ok = write_all(fd, ff.data(), chunk);
    erased -= chunk;
  }
  // errno is saved before close so that a write error is reported rather than anything close sets.
  // A close failure is reported only when everything before it succeeded.
  int saved = errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    saved = errno;
  }
  errno = saved;
  if (!ok) fail(path);
}

void Writer::text_file(int dir, const std::string& dir_path, const char* name,
                       const std::string& text) {
  file(dir, dir_path, name, text.data(), text.size());
}

void Writer::remove(int dir, const std::string& dir_path, const char* name) {
  // A missing file counts as removed. The message path has no leading slash when the directory is
  // ROOT itself, whose path is empty.
  if (unlinkat(dir, name, 0) != 0 && errno != ENOENT)
    fail(dir_path.empty() ? name : dir_path + "/" + name);
}

int open_root(const Options& options) {
  const std::string& root = options.root;
  if (mkdir(root.c_str(), 0755) != 0 && errno != EEXIST) {
    if (errno == ENOENT) bad("cannot make " + root + ": its parent directory does not exist");
    throw WriteFailure{"cannot make " + root + ": " + std::strerror(errno)};
  }
  int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOTDIR) bad(root + " is not a directory");
    throw WriteFailure{root + ": " + std::strerror(errno)};
  }
  struct stat own, system_root;
  // Device and inode are compared rather than the spelling of the path, so any path that resolves
  // to / is caught.
  if (fstat(fd, &own) == 0 && stat("/", &system_root) == 0 && own.st_dev == system_root.st_dev &&
      own.st_ino == system_root.st_ino) {
    ::close(fd);
    bad("ROOT must not be the system's root directory");
  }
  // Only the leading "." and ".." entries are allowed; --force skips the emptiness check entirely.
  if (!options.force && !directory_is_empty(fd)) {
    ::close(fd);
    bad(root + " is not empty (use --force to write into it anyway)");
  }
  return fd;
}

}  // namespace mkcamera
