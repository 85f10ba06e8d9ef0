#include "cli/run_lock.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>

#include "platform/tool_dir.h"

namespace cli {

int take_run_lock(platform::Platform& p, platform::FileHandle* lock) {
  switch (platform::prepare_tool_directory(p)) {
    case platform::ToolDirectory::kReady:
      break;
    case platform::ToolDirectory::kNoTmp:
      // A simulated camera made by hand: no other run can share a lock
      // there either.
      return 0;
    case platform::ToolDirectory::kFailed:
      return kRunLockUnusableStatus;
  }
  // Only the tool writes its directory; O_NOFOLLOW and O_NONBLOCK still
  // keep a stray link or FIFO there from redirecting or hanging the run.
  lock->adopt(p.open(kRunLockPath, O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK, 0600));
  if (lock->valid() && p.lock_exclusive(lock->get()) == 0) return 0;
  if (lock->valid() && errno == EWOULDBLOCK) {
    platform::print(p.err(), "Error: another update is running (%s is locked), try again later\n",
                    kRunLockPath);
    return kRunLockedStatus;
  }
  platform::print(p.err(), "Error: cannot lock %s: %s\n", kRunLockPath, std::strerror(errno));
  return kRunLockUnusableStatus;
}

}  // namespace cli
