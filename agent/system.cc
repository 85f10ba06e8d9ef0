#include "agent/system.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>

namespace agent {
namespace {

volatile sig_atomic_t g_stop = 0;

void on_stop_signal(int) { g_stop = 1; }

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
    if (::mkdir(path.substr(0, slash).c_str(), 0755) != 0 && errno != EEXIST)
      return negative_errno();
  }
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return negative_errno();
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) return negative_errno();
  if (!S_ISDIR(status.st_mode)) return -ENOTDIR;
  if ((status.st_mode & 0077) != 0 && ::chmod(path.c_str(), 0700) != 0) return negative_errno();
  return 0;
}

int remove_file(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return negative_errno();
  return 0;
}

Process start_process(const std::vector<std::string>& argv, bool with_input, std::string* error) {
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
    ::execvp(words[0], words.data());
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

int run_capture(const std::vector<std::string>& argv, std::string* output) {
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
    ::dup2(write_end.get(), STDOUT_FILENO);
    const int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      ::dup2(null, STDIN_FILENO);
      ::dup2(null, STDERR_FILENO);
    }
    ::execvp(words[0], words.data());
    ::_exit(127);
  }
  write_end.reset();
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(read_end.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    if (output->size() < 65536) output->append(buffer, static_cast<size_t>(got));
  }
  return wait_process(pid);
}

bool sleep_unless_stopped(uint32_t seconds) {
  const double end = monotonic_seconds() + seconds;
  while (!g_stop) {
    const double left = end - monotonic_seconds();
    if (left <= 0) return true;
    // poll() with no descriptors: a signal ends it early.
    ::poll(nullptr, 0, static_cast<int>(left * 1000) + 1);
  }
  return false;
}

void install_signal_handlers() {
  struct sigaction stop {};
  stop.sa_handler = on_stop_signal;
  ::sigemptyset(&stop.sa_mask);
  ::sigaction(SIGTERM, &stop, nullptr);
  ::sigaction(SIGINT, &stop, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
}

bool stop_requested() { return g_stop != 0; }

Fd lock_file(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.valid()) return fd;
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return Fd();
  return fd;
}

double monotonic_seconds() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

std::string errno_text(int negative_errno) { return std::strerror(-negative_errno); }

}  // namespace agent
