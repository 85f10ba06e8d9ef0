/*
 * Implements the descriptor stream and the formatting helpers. print formats into a 512-byte stack
 * buffer. When the text is longer, it formats again into a heap buffer of the exact size, so each
 * call reaches the stream as one write.
 */
#include "platform/output.h"

#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

namespace platform {

void FdStream::write_raw(const char* data, size_t size) {
  while (size > 0) {
    // Loops over partial writes and retries EINTR until every byte is out.
    ssize_t n = ::write(fd_, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a console failure
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
}

bool FdStream::is_terminal() const { return ::isatty(fd_) == 1; }

void print(Stream& stream, const char* format, ...) {
  char small[512];
  va_list args;
  va_start(args, format);
  va_list again;
  // The first vsnprintf consumes args, so the second pass needs its own copy.
  va_copy(again, args);
  int length = std::vsnprintf(small, sizeof small, format, args);
  va_end(args);
  if (length < 0) {
    va_end(again);
    return;
  }
  // length leaves out the terminating NUL: 511 characters fit the stack buffer, and 512 go to the
  // heap.
  if (static_cast<size_t>(length) < sizeof small) {
    stream.write(small, static_cast<size_t>(length));
  } else {
    std::vector<char> large(static_cast<size_t>(length) + 1);
    std::vsnprintf(large.data(), large.size(), format, again);
    stream.write(large.data(), static_cast<size_t>(length));
  }
  va_end(again);
}

void put(Stream& stream, const char* text) { stream.write(text, std::strlen(text)); }

void print_error(Stream& stream, const char* label) {
  // Saved first because formatting may change errno.
  int saved = errno;
  print(stream, "%s: %s\n", label, std::strerror(saved));
  errno = saved;
}

}  // namespace platform
