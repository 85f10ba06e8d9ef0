#include "platform/tool_dir.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/output.h"

namespace platform {
namespace {

// A neighbour may plant again as fast as the tool moves things aside; a
// few rounds tell a race from a siege.
constexpr int kAttempts = 4;

bool is_own_directory(Platform& p, const FileStatus& status) {
  return S_ISDIR(status.mode) && status.owner == p.user_id() &&
         (status.mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Renames what is at kToolDirectory to a name nothing holds yet. A name
// taken between the check and the rename only makes rename replace that
// entry (a directory only with an empty one), never follow it.
int move_aside(Platform& p) {
  char aside[64];
  for (int k = 0; k < kAttempts; ++k) {
    std::snprintf(aside, sizeof aside, "%s.moved-%llu-%d", kToolDirectory,
                  static_cast<unsigned long long>(p.monotonic_ms()), k);
    FileStatus status;
    if (p.lstat(aside, &status) == 0 || errno != ENOENT) continue;
    if (p.rename(kToolDirectory, aside) == 0) {
      print(p.err(), "Warning: %s was not the tool's own directory, moved to %s\n", kToolDirectory,
            aside);
      return 0;
    }
    // Gone or replaced meanwhile: look again.
    if (errno == ENOENT) return 0;
    if (errno != EEXIST && errno != ENOTEMPTY && errno != EISDIR && errno != ENOTDIR) break;
  }
  print(p.err(), "Error: cannot move %s aside: %s\n", kToolDirectory, std::strerror(errno));
  return -1;
}

}  // namespace

ToolDirectory prepare_tool_directory(Platform& p) {
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    FileStatus status;
    if (p.lstat(kToolDirectory, &status) == 0) {
      // Only its owner may rename or remove it in the sticky /tmp: once
      // found right it stays so for the run.
      if (is_own_directory(p, status)) return ToolDirectory::kReady;
      if (move_aside(p) != 0) return ToolDirectory::kFailed;
      continue;
    }
    if (errno != ENOENT) {
      print(p.err(), "Error: cannot use %s: %s\n", kToolDirectory, std::strerror(errno));
      return ToolDirectory::kFailed;
    }
    if (p.make_directory(kToolDirectory, 0755) == 0 || errno == EEXIST) continue;
    if (errno == ENOENT) return ToolDirectory::kNoTmp;
    print(p.err(), "Error: cannot make %s: %s\n", kToolDirectory, std::strerror(errno));
    return ToolDirectory::kFailed;
  }
  print(p.err(), "Error: cannot make %s: something else keeps taking its place\n", kToolDirectory);
  return ToolDirectory::kFailed;
}

}  // namespace platform
