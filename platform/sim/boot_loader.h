// The simulated camera's boot loader: what it makes of the flash as it
// stands, which environment copy it takes, which slot that names, and whether
// the slot's kernel and file system are complete and of one generation. It
// restarts the simulated camera (update-sim after a reboot, mkcamera --boot)
// and judges the reliability campaigns.
//
// Written from the flash layout alone, with its own checksum, copy choice,
// partition table and bad-block walk, so that a fault in the tool's own
// loading code is not mirrored here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace platform::sim {

// Images as the loader checks them, and as the campaigns make them: a
// 64-byte header that the loader checks (as a real one checks a kernel's
// image header), then the body. Header: magic "CAMCOMP1", kind (8 bytes,
// zero-padded), generation, body length, body CRC-32, header CRC-32 over the
// 28 bytes before it, all little-endian; zero to 64 bytes.
std::string make_component(const std::string& kind, uint32_t generation, size_t body_length);

// CRC-32 of IEEE 802.3, reflected, as the boot loader computes it.
uint32_t loader_crc32(const uint8_t* data, size_t count);

// Which images the loader checks before it starts them.
enum class ImageCheck {
  // Every one must carry the header above and be complete: the campaigns'
  // cameras are made of such images, so anything else is damage.
  kEveryImage = 0,
  // One that carries the header is checked; other bytes (mkcamera's erased
  // partitions, the payloads of test images) are an image the simulation
  // cannot judge, and are started as they are.
  kHeaderedImages = 1,
};

struct BootOutcome {
  bool boots = false;
  int slot = 0;  // the slot booted: 1 or 2 (0 when nothing boots)
  // Of the kernel and file system booted; 0 when either carries no header.
  uint32_t generation = 0;
  // When nothing boots: the stage that stops the boot ("uboot", "env",
  // "bootcmd", "bootargs", "ker2", "fs1", "slots", "power" for a power cut
  // during one of the boot loader's saves, and for a restart
  // "proc/cmdline") and why.
  std::string stage;
  std::string reason;
  // The environment copy the loader took: 0 (env1), 1 (env2), or -1 when it
  // took none.
  int copy = -1;
  // The variables of the environment copy the loader took, as the command
  // it ran left them (empty when it took none).
  std::map<std::string, std::string> environment;
  // Boots that did not come up before this outcome, each restarted by the
  // watchdog while the boot counter was armed, and the slot of the last.
  int failed_boots = 0;
  int failed_slot = 0;
  // The boot loader's own flash-changing operations (the erases and writes
  // of its environment saves) over all those power-ons, in order, each as
  // R/flash.log writes one: "erase /dev/mtd2 0x00000000 0x00040000".
  std::vector<std::string> flash;

  std::string describe() const;
};

// Boots the camera whose file system is the directory `root` (R/proc/mtd,
// R/dev/mtdN with their geometry files), running bootcmd, or altbootcmd once
// the boot counter passed bootlimit. Writes nothing but the environment, and
// that only as the boot loader does: a count while upgrade_available is 1, a
// saveenv. A kernel that does not come up while the counter is armed is
// restarted (the watchdog) and counted again.
//
// `powercut` N (from 1; 0: none) cuts the power at the Nth flash-changing
// operation of the boot loader's saves, counted over this call's power-ons
// (the watchdog's restarts included), as update-sim's `powercut` does the
// tool's: that erase erases its first half of blocks (at least one), that
// write programs its first half of bytes, and nothing more happens. The
// outcome is then "power" ("cut at the boot loader's flash operation N:
// ..."): nothing boots, and the next call is the power coming back.
BootOutcome boot_camera(const std::string& root, ImageCheck check = ImageCheck::kEveryImage,
                        uint64_t powercut = 0);

// Restarts the simulated camera at `root`: boots it as above, checking the
// headered images, and when a kernel starts writes the boot arguments it was
// given (`bootargs` of the copy taken) to R/proc/cmdline, one line, as the
// kernel shows them. When nothing boots R/proc/cmdline stays as it was: a
// camera that does not come up runs nothing that could change it. A failure
// to write it is reported as the stage "proc/cmdline". `powercut` as for
// boot_camera: a cut boots nothing.
BootOutcome restart_camera(const std::string& root, uint64_t powercut = 0);

}  // namespace platform::sim
