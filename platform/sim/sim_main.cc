// update-sim: the tool on the simulated camera rooted at $UPDATE_SIM_ROOT.
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>

#include "cli/options.h"
#include "cli/run.h"
#include "platform/output.h"
#include "platform/sim/boot_loader.h"
#include "platform/sim/sim_platform.h"

namespace {

// The same options as the camera's update; what differs is where the camera is.
constexpr cli::Usage kSimUsage = {
    "UPDATE_SIM_ROOT=DIR update-sim", "Writes to the MTD devices of the simulated camera in DIR.",
    "UPDATE_SIM_ROOT names a directory that stands for the camera's root file\n"
    "system: every absolute path is taken under it (/dev/mtd3 is DIR/dev/mtd3,\n"
    "the default upfw_file is DIR/dev/shm/updateFM.bin), while a relative\n"
    "upfw_file is taken from the working directory. mkcamera makes such a\n"
    "directory. Shell commands are not run but logged to DIR/shell.log, and\n"
    "every erase and write of flash to DIR/flash.log. See update-sim(1).\n"};

}  // namespace

int main(int argc, char** argv) {
  platform::FdStream out(1);
  platform::FdStream err(2);
  cli::set_usage(kSimUsage);
  const char* root = std::getenv("UPDATE_SIM_ROOT");
  if (root == nullptr || *root == '\0') {
    // The first thing a newcomer types needs no camera.
    if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
      cli::print_help(out, kSimUsage);
      return 0;
    }
    platform::put(err, "update-sim: UPDATE_SIM_ROOT is not set\n");
    return 2;
  }
  // The host's own / would put the simulation on the machine's real devices.
  char resolved[PATH_MAX];
  if (realpath(root, resolved) != nullptr && resolved[0] == '/' && resolved[1] == '\0') {
    platform::put(err, "update-sim: UPDATE_SIM_ROOT must not be /\n");
    return 2;
  }
  platform::sim::SimPlatform sim(root, out, err);
  // Its reason is printed: a run with half its faults would test nothing.
  if (!sim.faults_valid()) return 2;
  // The camera loses power: no destructor, no result log, no further
  // output. Console output is unbuffered, so nothing is pending.
  sim.set_power_cut_handler([](uint64_t) { _exit(99); });
  const int status = cli::run_update(argc, argv, sim);
  // The tool's reboot takes effect once it is done, as the camera goes down
  // after it; the next run finds the slot that came up. The run's status is
  // the tool's: mkcamera --boot tells why a camera does not come up.
  if (sim.restart_due()) platform::sim::restart_camera(root);
  return status;
}
