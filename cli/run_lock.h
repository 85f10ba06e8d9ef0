// The run lock: runs that change the camera take turns.
#pragma once

#include "platform/platform.h"

namespace cli {

// In the tool's own directory, where no one else can plant or hold it.
inline constexpr char kRunLockPath[] = "/tmp/upfw/lock";
// EX_TEMPFAIL: another run holds the lock, try again later.
inline constexpr int kRunLockedStatus = 75;
// EX_CANTCREAT: the lock cannot be kept at all (/tmp read-only or full);
// trying again will not help.
inline constexpr int kRunLockUnusableStatus = 73;

// Makes the tool's directory ready, opens the lock file into *lock and locks
// it for this process; the lock lasts until *lock is closed or the process
// ends, however it ends. Returns 0 when the run may go on: it holds the lock,
// or there is no /tmp to keep one in. Otherwise says why on standard error
// and returns kRunLockedStatus or kRunLockUnusableStatus.
int take_run_lock(platform::Platform& platform, platform::FileHandle* lock);

}  // namespace cli
