// What both backends take from the host system alike: a file's status in the
// platform's terms, and a clock that only goes forward.
#pragma once

#include <sys/stat.h>

#include <cstdint>

#include "platform/platform.h"

namespace platform {

void fill_file_status(const struct stat& st, FileStatus* status);
// mkdir(2), then the mode set exactly: the umask must not take away what
// readers need nor leave more than asked.
int host_make_directory(const char* path, unsigned mode);
// CLOCK_MONOTONIC in milliseconds.
uint64_t host_monotonic_ms();
// poll(2) for input on a host descriptor, retried when interrupted: 1, 0 on
// a timeout, -1 with errno.
int host_wait_readable(int fd, int timeout_ms);
// A descriptor of standard input (close-on-exec, 3 and up), or -1 with errno.
// A pipe is widened so that its writer can run ahead by several reads.
int host_standard_input();

}  // namespace platform
