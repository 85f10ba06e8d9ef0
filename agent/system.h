// The agent's system calls, each wrapped once: descriptors owned by Fd,
// failures returned as a negative errno.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace agent {

// Owns a descriptor; closes it once.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = other.release();
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset();

 private:
  int fd_ = -1;
};

// The whole file, or nothing with errno set.
std::optional<std::string> read_file(const std::string& path);

// Replaces `path` with `content` so that a reader or a power cut sees the old
// file or the new one, never a mix: written to path.new with `mode`, synced,
// renamed, the directory synced. 0 or a negative errno.
int write_file_atomically(const std::string& path, const std::string& content, mode_t mode);

// Makes `path` a directory that only its owner can enter (and its missing
// parents, 0755); an existing one is narrowed to that. 0 or a negative errno.
int make_private_directory(const std::string& path);

// 0, or a negative errno other than ENOENT.
int remove_file(const std::string& path);

// All of `size` bytes to `fd`, retrying short and interrupted writes: 0 or a
// negative errno (-EPIPE once the reader is gone).
int write_all(int fd, const void* data, size_t size);

// A child process, started by start_process, with its standard input the
// write end `input` (when asked for).
struct Process {
  pid_t pid = -1;
  Fd input;
};

// Starts argv[0] (searched in PATH) with `argv`; standard input is a pipe
// given back in Process::input when `with_input`, else /dev/null. Standard
// output and error are the agent's. The started process, or pid -1 with
// `error` set.
Process start_process(const std::vector<std::string>& argv, bool with_input, std::string* error);

// Waits for the process: its exit status, 128 + the signal that ended it,
// or -1 when it cannot be waited for.
int wait_process(pid_t pid);

// Runs `argv` and keeps its standard output (up to 64 KiB): the exit status
// as wait_process gives it, or -1 when it could not start.
int run_capture(const std::vector<std::string>& argv, std::string* output);

// Sleeps `seconds`, returning early (false) when a stop was asked by
// SIGTERM or SIGINT.
bool sleep_unless_stopped(uint32_t seconds);

// Makes SIGTERM and SIGINT ask for a stop and SIGPIPE harmless (a closed
// pipe to `update` is seen as EPIPE).
void install_signal_handlers();
bool stop_requested();

// Takes an exclusive lock on `path` (created 0600) without waiting: the
// locked descriptor, or an invalid one (errno EWOULDBLOCK when another
// process holds it).
Fd lock_file(const std::string& path);

// Seconds of a monotonic clock.
double monotonic_seconds();

// The text of a negative errno.
std::string errno_text(int negative_errno);

}  // namespace agent
