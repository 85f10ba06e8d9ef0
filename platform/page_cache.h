// The kernel's page cache, dropped before a partition is written and read
// back, so that what is read comes from the flash and not from memory.
#pragma once

#include "platform/platform.h"

namespace platform {

// Drops the page cache and syncs, both as shell commands: 0, or -1 after
// "clean memory failed! " when dropping failed (then nothing is synced).
int drop_caches(Platform& platform);

}  // namespace platform
