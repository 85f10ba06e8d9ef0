#include "image/keyring.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "platform/io.h"

namespace image {
namespace {

// Far more than any keyring needs; a larger file is not one.
constexpr size_t kMaxTrustFile = 64 * 1024;

// Marks a file that is there but is no regular file.
constexpr int kNotRegular = -2;

// The whole small regular file at `path`: 0, -1 with errno when it cannot be
// read (EFBIG when it is too large), kNotRegular for a directory, FIFO or device.
int read_small_file(platform::Platform& p, const char* path, std::string* text) {
  // O_NONBLOCK: a FIFO planted here must not hang the run.
  platform::FileHandle file(p, p.open(path, O_RDONLY | O_NONBLOCK));
  if (!file.valid()) return -1;
  platform::FileStatus status;
  if (p.fstat(file.get(), &status) != 0) return -1;
  if (!S_ISREG(status.mode)) return kNotRegular;
  char chunk[4096];
  for (;;) {
    ssize_t n = platform::read_fully(p, file.get(), chunk, sizeof chunk);
    if (n < 0) return -1;
    text->append(chunk, static_cast<size_t>(n));
    if (text->size() > kMaxTrustFile) {
      errno = EFBIG;
      return -1;
    }
    // Short only at the end of the file.
    if (n < static_cast<ssize_t>(sizeof chunk)) return 0;
  }
}

std::string problem(const char* path, const std::string& what) {
  return std::string(path) + ": " + what + "\n";
}

// Nothing at all is at the name (not even a link).
constexpr int kAbsent = -3;
// A link whose target is missing.
constexpr int kDangling = -4;

// read_small_file for a name that may be absent: kAbsent only when lstat
// finds nothing there.
int read_present_file(platform::Platform& p, const char* path, std::string* text) {
  platform::FileStatus status;
  if (p.lstat(path, &status) != 0) return errno == ENOENT ? kAbsent : -1;
  int result = read_small_file(p, path, text);
  if (result == -1 && errno == ENOENT) return kDangling;
  return result;
}

std::string read_problem(const char* path, int result) {
  switch (result) {
    case kNotRegular:
      return problem(path, "not a regular file");
    case kDangling:
      return problem(path, "a link to nothing");
    default:
      return problem(path, std::strerror(errno));
  }
}

}  // namespace

bool parse_security_version(std::string_view text, uint32_t* version) {
  size_t at = text.find_first_not_of(" \t\r\n");
  size_t end = text.find_last_not_of(" \t\r\n");
  if (at == std::string_view::npos) return false;
  uint64_t value = 0;
  for (size_t i = at; i <= end; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + static_cast<uint64_t>(text[i] - '0');
    if (value > UINT32_MAX) return false;
  }
  *version = static_cast<uint32_t>(value);
  return true;
}

Trust load_trust(platform::Platform& p) {
  Trust trust;
  // Only a name that is not there at all means "no keyring": anything at
  // it, a link to nothing (a configuration partition that failed to mount)
  // included, must be a usable keyring or every image is refused.
  platform::FileStatus status;
  if (p.lstat(kTrustDirectory, &status) != 0) {
    if (errno == ENOENT) return trust;
    trust.required = true;
    trust.problem = problem(kTrustDirectory, std::strerror(errno));
    return trust;
  }
  if (p.stat(kTrustDirectory, &status) != 0) {
    trust.required = true;
    trust.problem =
        problem(kTrustDirectory, errno == ENOENT ? "a link to nothing" : std::strerror(errno));
    return trust;
  }
  if (!S_ISDIR(status.mode)) {
    trust.required = true;
    trust.problem = problem(kTrustDirectory, "not a directory");
    return trust;
  }
  std::string keyring;
  if (int result = read_present_file(p, kKeyringPath, &keyring); result != 0) {
    if (result == kAbsent) return trust;  // no keyring: nothing is asked
    trust.required = true;
    trust.problem = read_problem(kKeyringPath, result);
    return trust;
  }
  trust.required = true;
  std::string error;
  if (!parse_public_keys(keyring, &trust.keys, &error)) {
    trust.problem = problem(kKeyringPath, error);
    return trust;
  }
  std::string floor;
  if (int result = read_present_file(p, kSecurityVersionPath, &floor); result != 0) {
    if (result != kAbsent) trust.problem = read_problem(kSecurityVersionPath, result);
    return trust;
  }
  if (!parse_security_version(floor, &trust.floor))
    trust.problem = problem(kSecurityVersionPath, "not a security version");
  return trust;
}

}  // namespace image
