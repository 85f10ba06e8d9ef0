// The careful file writer: every file goes through a descriptor of ROOT with
// no symbolic link followed and only onto regular files, so nothing outside
// ROOT (and no device node inside it) is ever written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tools/mkcamera/options.h"

namespace mkcamera {

// A failure to create ROOT's contents; main prints it.
struct WriteFailure {
  std::string message;
};

// Paths in messages are ROOT's followed by the path inside it. Every method
// throws WriteFailure.
class Writer {
 public:
  explicit Writer(std::string root) : root_(std::move(root)) {}
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;
  ~Writer();

  // The directory `name` in `parent` (whose path is `parent_path`), made when
  // missing; a symbolic link or other file there is refused. Closed with the
  // writer.
  int directory(int parent, const std::string& parent_path, const char* name);

  // Writes `data` followed by `erased` bytes of 0xFF as the whole file.
  void file(int dir, const std::string& dir_path, const char* name, const void* data, size_t size,
            uint64_t erased = 0);
  void text_file(int dir, const std::string& dir_path, const char* name, const std::string& text);

  // Removes the file when it is there.
  void remove(int dir, const std::string& dir_path, const char* name);

  // Closed with the writer.
  void adopt(int fd) { fds_.push_back(fd); }

 private:
  [[noreturn]] void fail(const std::string& path) const;

  std::string root_;
  std::vector<int> fds_;
};

// Opens ROOT, making it when missing; refuses what must not be written into
// (BadInput), or throws WriteFailure.
int open_root(const Options& options);

}  // namespace mkcamera
