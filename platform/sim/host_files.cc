/*
 * Maps camera paths onto the host and moves bytes in full. resolve_camera_path normalises an
 * absolute path word by word, and host_path puts the root in front of the result. read_file,
 * pread_all and pwrite_all loop until the whole transfer is done, retrying after EINTR.
 */
#include "platform/sim/host_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace platform::sim {

std::string resolve_camera_path(const std::string& path) {
  std::vector<std::string> parts;
  std::string last;
  // Scanning starts after the leading '/'. `last` keeps the final word, which decides the trailing
  // slash: "/a//b/../" leaves parts {a} with `last` empty, giving "/a/".
  size_t start = 1;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    last = path.substr(start, slash - start);
    if (last == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!last.empty() && last != ".") {
      parts.push_back(last);
    }
    start = slash + 1;
  }
  std::string resolved;
  for (const std::string& part : parts) resolved += "/" + part;
  // "dir/", "dir/." and "dir/.." still insist on a directory.
  const bool directory = last.empty() || last == "." || last == "..";
  if (resolved.empty() || directory) resolved += "/";
  return resolved;
}

std::string host_path(const std::string& root, const std::string& path) {
  if (path.empty() || path[0] != '/') return path;
  return root + resolve_camera_path(path);
}

bool read_file(const std::string& path, std::string* text) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  text->clear();
  char buffer[4096];
  while (true) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // errno is saved because close may overwrite it, so the caller still sees the read's error.
      int saved = errno;
      ::close(fd);
      errno = saved;
      return false;
    }
    if (n == 0) break;
    text->append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return true;
}

bool pread_all(int fd, uint8_t* data, size_t count, int64_t offset) {
  while (count > 0) {
    ssize_t n = ::pread(fd, data, count, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) {
      errno = EIO;  // the backing file shrank under us
      return false;
    }
    data += n;
    count -= static_cast<size_t>(n);
    offset += n;
  }
  return true;
}

bool pwrite_all(int fd, const uint8_t* data, size_t count, int64_t offset) {
  while (count > 0) {
    ssize_t n = ::pwrite(fd, data, count, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    data += n;
    count -= static_cast<size_t>(n);
    offset += n;
  }
  return true;
}

}  // namespace platform::sim
