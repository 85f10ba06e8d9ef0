// The run lock: runs that change the camera take turns.
#pragma once

#include "platform/platform.h"

namespace cli {

inline constexpr char kRunLockPath[] = "/tmp/update.lock";
// EX_TEMPFAIL: another run holds the lock, try again later.
inline constexpr int kRunLockedStatus = 75;

// Opens the lock file into *lock and locks it for this process; the lock
// lasts until *lock is closed or the process ends, however it ends. Returns
// 0 when the run may go on: it holds the lock, or there is no /tmp to keep
// one in. Otherwise says why on standard error and returns kRunLockedStatus.
int take_run_lock(platform::Platform& platform, platform::FileHandle* lock);

}  // namespace cli
