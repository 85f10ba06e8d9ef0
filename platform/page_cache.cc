/*
 * Drops the kernel page cache with a shell command, then runs sync, whose own status is not
 * checked.
 */
#include "platform/page_cache.h"

#include "platform/output.h"

namespace platform {

int drop_caches(Platform& p) {
  if (p.run_shell("echo 3 > /proc/sys/vm/drop_caches") != 0) {
    put(p.err(), "clean memory failed! \n");
    return -1;
  }
  p.run_shell("sync");
  return 0;
}

}  // namespace platform
