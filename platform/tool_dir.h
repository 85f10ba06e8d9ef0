// The tool's own directory in the camera's /tmp, for the run lock and the
// progress file. /tmp is everyone's: a name there can be planted by any
// local user (a link, a FIFO, a file held locked), so the tool keeps its
// files in a directory that it owns and no one else can write.
#pragma once

#include "platform/platform.h"

namespace platform {

inline constexpr char kToolDirectory[] = "/tmp/upfw";

enum class ToolDirectory {
  kReady = 0,   // a directory of this user that no one else can write
  kNoTmp = 1,   // the camera has no /tmp: nothing can be kept there
  kFailed = 2,  // /tmp cannot be written (read-only, full) or the name not taken back
};

// Makes kToolDirectory ready: made (0755) when missing; anything else at the
// name (another owner's directory, one that group or others can write, a
// link, a file, a FIFO) is moved aside to a fresh name, never followed or
// deleted, with a warning on `err`, and the directory made afresh. Says why
// on `err` when it returns kFailed.
ToolDirectory prepare_tool_directory(Platform& p);

}  // namespace platform
