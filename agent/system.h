// The agent's system calls, each wrapped once: descriptors owned by Fd,
// failures returned as a negative errno.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "agent/ports.h"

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
// output is the agent's, standard error `error_fd` (-1: the agent's). The
// started process, or pid -1 with `error` set.
Process start_process(const std::vector<std::string>& argv, bool with_input, std::string* error,
                      int error_fd = -1);

// Waits for the process: its exit status, 128 + the signal that ended it,
// or -1 when it cannot be waited for.
int wait_process(pid_t pid);

// Sleeps `seconds`, returning early (false) when a stop was asked by
// SIGTERM or SIGINT. A signal that arrives just before the wait still ends
// it: the handler writes to a pipe the wait watches.
bool sleep_unless_stopped(double seconds);

// Makes SIGTERM and SIGINT ask for a stop and SIGPIPE harmless (a closed
// pipe to `update` is seen as EPIPE).
void install_signal_handlers();
bool stop_requested();

// Takes an exclusive lock on `path` (created 0600) without waiting: the
// locked descriptor, or an invalid one with `*error` the negative errno
// (-EWOULDBLOCK when another process holds it).
Fd lock_file(const std::string& path, int* error);

class SystemClock : public Clock {
 public:
  double now() override;
  bool sleep(double seconds) override;
  bool stopped() override { return stop_requested(); }
  double random_unit() override;
};

// Processes for real. update's standard error goes to an anonymous file,
// read once it ended: what this run said, never an earlier one's.
class SystemRunner : public Runner {
 public:
  std::unique_ptr<Child> start(const std::vector<std::string>& argv, std::string* error) override;
  int run(const std::vector<std::string>& argv, uint32_t timeout_s, std::string* output) override;
};

// Seconds of a monotonic clock.
double monotonic_seconds();

// The text of a negative errno.
std::string errno_text(int negative_errno);

}  // namespace agent
