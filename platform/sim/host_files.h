// The host side of the simulated camera: where a camera path lies on the
// host, and the whole transfers the simulation makes on host files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace platform::sim {

// Absolute camera path `path` resolved lexically: "." and ".." collapse,
// ".." stopping at "/" as the kernel's does, so the result never climbs
// above "/"; repeated slashes become one and a trailing slash (or a final
// "." or "..") stays a trailing slash. Symbolic links are not looked at.
std::string resolve_camera_path(const std::string& path);

// The host path standing for `path` on a camera rooted at `root`: an
// absolute path resolved as above and taken under the root, so it never
// leaves it; a relative path is the host's, as it is.
std::string host_path(const std::string& root, const std::string& path);

// Reads the whole file at host path `path`; false with errno when it cannot.
bool read_file(const std::string& path, std::string* text);

// pread/pwrite of exactly `count` bytes, retried across short transfers and
// EINTR; false with errno otherwise (EIO when the file ends early).
bool pread_all(int fd, uint8_t* data, size_t count, int64_t offset);
bool pwrite_all(int fd, const uint8_t* data, size_t count, int64_t offset);

}  // namespace platform::sim
