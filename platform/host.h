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

}  // namespace platform
