#include "cli/run_lock.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>

namespace cli {

int take_run_lock(platform::Platform& p, platform::FileHandle* lock) {
  // O_NOFOLLOW: /tmp is everyone's, and a link planted there must not make
  // the tool create or open some other file. O_NONBLOCK: opening a FIFO
  // planted there would otherwise wait for a writer forever.
  lock->adopt(p.open(kRunLockPath, O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK, 0600));
  if (!lock->valid()) {
    // No /tmp (a simulated camera made by hand): no other run can share a
    // lock there either.
    if (errno == ENOENT) return 0;
  } else if (p.lock_exclusive(lock->get()) == 0) {
    return 0;
  } else if (errno == EWOULDBLOCK) {
    platform::print(p.err(), "Error: another update is running (%s is locked), try again later\n",
                    kRunLockPath);
    return kRunLockedStatus;
  }
  platform::print(p.err(), "Error: cannot lock %s: %s\n", kRunLockPath, std::strerror(errno));
  return kRunLockedStatus;
}

}  // namespace cli
