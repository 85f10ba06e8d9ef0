/*
 * Wraps the POSIX calls the agent relies on: atomic, durable file writes, private directories,
 * exclusive locks, child processes with pipes and deadlines, and a stop flag. SIGTERM or SIGINT
 * sets g_stop and writes a byte to a self-pipe that each sleep polls, so a stop cuts a wait short
 * at once. install_signal_handlers has to run before those waits for the pipe to exist. The file
 * helpers return 0 or a negative errno.
 */
#include "agent/system.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <random>

namespace agent {
namespace {

volatile sig_atomic_t g_stop = 0;
// The stop's pipe: the handler writes a byte, every wait watches it.
int g_stop_pipe[2] = {-1, -1};

// errno is saved and restored because write can change it under the interrupted code; because the
// pipe is non-blocking, a full pipe drops the byte instead of stalling the handler.
void on_stop_signal(int) {
  const int saved = errno;
  g_stop = 1;
  if (g_stop_pipe[1] >= 0) {
    const char byte = 1;
    [[maybe_unused]] ssize_t ignored = ::write(g_stop_pipe[1], &byte, 1);
  }
  errno = saved;
}

// Gives -EIO when errno is 0, so a failure never reads as success.
int negative_errno() { return errno != 0 ? -errno : -EIO; }

std::string directory_of(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

void Fd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// Reads to end of file and retries on EINTR; an empty file gives an empty string, while a failed
// open or read gives nothing.
std::optional<std::string> read_file(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  std::string content;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) return content;
    content.append(buffer, static_cast<size_t>(got));
  }
}

int write_all(int fd, const void* data, size_t size) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  while (size > 0) {
    const ssize_t written = ::write(fd, bytes, size);
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) return negative_errno();
    bytes += written;
    size -= static_cast<size_t>(written);
  }
  return 0;
}

// Writes path.new, syncs it and renames it over path, so readers see either the old content or the
// whole new one. A path.new left by an interrupted run is unlinked first, as O_EXCL would refuse
// it; the directory sync that makes the rename durable is best effort.
int write_file_atomically(const std::string& path, const std::string& content, mode_t mode) {
  const std::string temporary = path + ".new";
  ::unlink(temporary.c_str());
  Fd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
  if (!fd.valid()) return negative_errno();
  // The umask may have narrowed it; never wider than asked.
  if (::fchmod(fd.get(), mode) != 0) return negative_errno();
  if (int failed = write_all(fd.get(), content.data(), content.size()); failed != 0) return failed;
  if (::fsync(fd.get()) != 0) return negative_errno();
  fd.reset();
  if (::rename(temporary.c_str(), path.c_str()) != 0) return negative_errno();
  Fd directory(::open(directory_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (directory.valid()) ::fsync(directory.get());
  return 0;
}

int make_private_directory(const std::string& path) {
  // Missing parents (/var/lib on a fresh root) are made as mkdir -p makes them.
  for (auto slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    // The search starts at index 1 so the root is skipped: "/var/lib/agent" makes "/var" and
    // "/var/lib" here, then the last part below with 0700.
    if (::mkdir(path.substr(0, slash).c_str(), 0755) != 0 && errno != EEXIST)
      return negative_errno();
  }
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return negative_errno();
  struct stat status {};
  // lstat makes a symlink at the path give -ENOTDIR instead of being followed; an existing
  // directory with any group or other bits is narrowed to 0700.
  if (::lstat(path.c_str(), &status) != 0) return negative_errno();
  if (!S_ISDIR(status.st_mode)) return -ENOTDIR;
  if ((status.st_mode & 0077) != 0 && ::chmod(path.c_str(), 0700) != 0) return negative_errno();
  return 0;
}

int remove_file(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return negative_errno();
  return 0;
}

// The child reads a new pipe, whose write end comes back in process.input, or reads /dev/null
// without with_input; a non-negative error_fd becomes its standard error, and dup2 leaves the
// copies without O_CLOEXEC.
Process start_process(const std::vector<std::string>& argv, bool with_input, std::string* error,
                      int error_fd) {
  Process process;
  Fd read_end;
  if (with_input) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
      *error = "pipe: " + errno_text(negative_errno());
      return process;
    }
    read_end = Fd(ends[0]);
    process.input = Fd(ends[1]);
  } else {
    read_end = Fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  }
  std::vector<char*> words;
  for (const std::string& word : argv) words.push_back(const_cast<char*>(word.c_str()));
  words.push_back(nullptr);
  // Made before the fork: the child may only write it.
  const std::string failed_exec = "update-agent: cannot start " + argv[0] + "\n";
  const pid_t pid = ::fork();
  if (pid < 0) {
    *error = "fork: " + errno_text(negative_errno());
    process.input.reset();
    return process;
  }
  if (pid == 0) {
    // The child: only async-signal-safe calls until exec.
    ::signal(SIGPIPE, SIG_DFL);
    if (read_end.valid()) ::dup2(read_end.get(), STDIN_FILENO);
    if (error_fd >= 0) ::dup2(error_fd, STDERR_FILENO);
    ::execvp(words[0], words.data());
    // execvp returns only on failure; 127 is the status a shell gives a command it cannot find.
    [[maybe_unused]] ssize_t ignored =
        ::write(STDERR_FILENO, failed_exec.data(), failed_exec.size());
    ::_exit(127);
  }
  process.pid = pid;
  return process;
}

int wait_process(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// The stop byte is never drained, so after a stop every poll returns at once and the loop ends on
// g_stop; the +1 ms keeps a sub-millisecond remainder from turning into a zero-timeout spin.
bool sleep_unless_stopped(double seconds) {
  const double end = monotonic_seconds() + seconds;
  while (!g_stop) {
    const double left = end - monotonic_seconds();
    if (left <= 0) return true;
    pollfd stop{.fd = g_stop_pipe[0], .events = POLLIN, .revents = 0};
    ::poll(&stop, g_stop_pipe[0] >= 0 ? 1 : 0, static_cast<int>(left * 1000) + 1);
  }
  return false;
}

// Ignoring SIGPIPE turns a write to a child that quit into an EPIPE error instead of ending the
// agent; start_process restores the default in its children, because an ignored signal stays
// ignored across exec.
void install_signal_handlers() {
  struct sigaction stop {};
  stop.sa_handler = on_stop_signal;
  ::sigemptyset(&stop.sa_mask);
  if (g_stop_pipe[0] < 0 && ::pipe2(g_stop_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    g_stop_pipe[0] = g_stop_pipe[1] = -1;
  }
  ::sigaction(SIGTERM, &stop, nullptr);
  ::sigaction(SIGINT, &stop, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
}

bool stop_requested() { return g_stop != 0; }

// A valid result holds an exclusive flock until it is closed; otherwise *error is a negative
// errno, -EWOULDBLOCK when someone else holds the lock.
Fd lock_file(const std::string& path, int* error) {
  Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.valid()) {
    *error = negative_errno();
    return fd;
  }
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    *error = negative_errno();
    return Fd();
  }
  return fd;
}

double SystemClock::now() { return monotonic_seconds(); }
bool SystemClock::sleep(double seconds) { return sleep_unless_stopped(seconds); }
double SystemClock::random_unit() {
  static std::minstd_rand generator(static_cast<unsigned>(std::random_device()()));
  return std::uniform_real_distribution<double>(0.0, 1.0)(generator);
}

namespace {

// How much of a child's standard error is kept: its last lines.
constexpr size_t kErrorTail = 4096;

class SystemChild : public Child {
 public:
  SystemChild(Process process, Fd errors)
      : process_(std::move(process)), errors_(std::move(errors)) {}
  // Reaps the child if finish was never called, so it does not linger as a zombie.
  ~SystemChild() override {
    if (process_.pid > 0) finish();
  }
  int write(const uint8_t* data, size_t size) override {
    return write_all(process_.input.get(), data, size);
  }
  // Closing the input first gives the child end of file; a second call returns the stored status.
  int finish() override {
    process_.input.reset();
    if (process_.pid > 0) {
      status_ = wait_process(process_.pid);
      process_.pid = -1;
    }
    return status_;
  }
  std::string error_output() override {
    struct stat status {};
    if (!errors_.valid() || ::fstat(errors_.get(), &status) != 0) return {};
    const auto size = static_cast<size_t>(status.st_size);
    // Keeps only the last kErrorTail bytes: 10000 bytes written gives from = 5904; pread leaves
    // the offset shared with the child untouched.
    const size_t from = size > kErrorTail ? size - kErrorTail : 0;
    std::string text(size - from, '\0');
    const ssize_t got = ::pread(errors_.get(), text.data(), text.size(), static_cast<off_t>(from));
    text.resize(got > 0 ? static_cast<size_t>(got) : 0);
    return text;
  }

 private:
  Process process_;
  Fd errors_;
  int status_ = -1;
};

}  // namespace

std::unique_ptr<Child> SystemRunner::start(const std::vector<std::string>& argv,
                                           std::string* error) {
  // A memory file as standard error keeps everything the child writes without a reader, so the
  // child can never block on a full pipe.
  Fd errors(::memfd_create("update-stderr", MFD_CLOEXEC));
  if (!errors.valid()) {
    *error = "memfd_create: " + errno_text(negative_errno());
    return nullptr;
  }
  Process process = start_process(argv, true, error, errors.get());
  if (process.pid < 0) return nullptr;
  return std::make_unique<SystemChild>(std::move(process), std::move(errors));
}

int SystemRunner::run(const std::vector<std::string>& argv, uint32_t timeout_s,
                      std::string* output) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return -1;
  Fd read_end(ends[0]);
  Fd write_end(ends[1]);
  std::vector<char*> words;
  for (const std::string& word : argv) words.push_back(const_cast<char*>(word.c_str()));
  words.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    ::signal(SIGPIPE, SIG_DFL);
    ::setpgid(0, 0);
    ::dup2(write_end.get(), STDOUT_FILENO);
    // Standard input is /dev/null; standard error goes there too only when output is captured, and
    // otherwise stays the agent's.
    const int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      ::dup2(null, STDIN_FILENO);
      if (output != nullptr) ::dup2(null, STDERR_FILENO);
    }
    ::execvp(words[0], words.data());
    ::_exit(127);
  }
  // Closing the parent's write end lets read return 0 once the child and anything holding its
  // output have closed it.
  write_end.reset();
  // Its whole process group goes at the deadline: a shell's children too.
  const double deadline = monotonic_seconds() + timeout_s;
  char buffer[4096];
  bool killed = false;
  for (;;) {
    const double left = deadline - monotonic_seconds();
    pollfd entry{.fd = read_end.get(), .events = POLLIN, .revents = 0};
    const int ready = left > 0 ? ::poll(&entry, 1, static_cast<int>(left * 1000) + 1) : 0;
    if (ready < 0 && errno == EINTR) continue;
    // Signalling the pid as well reaches the child when it has not run setpgid yet, as with a
    // timeout of 0, where poll is skipped and the kill comes at once.
    if (ready == 0) {
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      killed = true;
      break;
    }
    const ssize_t got = ::read(read_end.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    // Reading goes on past the 65536-byte cap so the child never blocks on a full pipe; only the
    // first bytes are kept.
    if (output != nullptr && output->size() < 65536) {
      output->append(buffer, static_cast<size_t>(got));
    }
  }
  const int status = wait_process(pid);
  return killed ? 128 + SIGKILL : status;
}

double monotonic_seconds() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

std::string errno_text(int negative_errno) { return std::strerror(-negative_errno); }

}  // namespace agent
