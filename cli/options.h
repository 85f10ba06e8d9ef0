// The command line: option table, parser and usage text.
#pragma once

#include <cstdint>

#include "bootenv/bootenv.h"
#include "platform/platform.h"

namespace cli {

inline constexpr char kDefaultImagePath[] = "/dev/shm/updateFM.bin";
inline constexpr char kToolVersion[] = "0.1.0.2";

// What the mode options asked for; filled by parse_command_line.
struct RunOptions {
  uint8_t upfw = 0;
  uint8_t analysis = 0;
  uint8_t list = 0;
  char image_path[128] = "/dev/shm/updateFM.bin";
  // How long an image on standard input (`-u -`) may send nothing.
  uint32_t stream_timeout_s = 60;
};

// Walks the arguments, acting on report and setting options as they come.
// Returns 0, or -1 on an option error after printing the usage text; the
// caller then ends the run with status 255.
int parse_command_line(int argc, char** argv, platform::Platform& platform, bootenv::EnvStore& env,
                       RunOptions* options);

// How the usage text names the program. run_update is the same for every
// entry point, so the entry point states its own usage before the run.
struct Usage {
  const char* command;  // the synopsis' command, before "[OPTION] upfw_file"
  const char* summary;  // the line under the synopsis
  const char* notes;    // after the option list, or nullptr
};

// The camera's update: the text its users and scripts know, byte for byte.
inline constexpr Usage kCameraUsage = {"update", "Writes to the specified MTD device.", nullptr};

// The usage that --help and option errors print from now on in this process;
// kCameraUsage until set.
void set_usage(const Usage& usage);

// The synopsis, the option list and the notes.
void print_usage(platform::Stream& out, const Usage& usage);
// The usage set_usage stated.
void print_usage(platform::Platform& platform);
// What --help prints: the version line, then the usage.
void print_help(platform::Stream& out, const Usage& usage);

// Whether the arguments name an option that may change flash, the boot
// environment or /dev/shm/update (-u, -a, -S and every option that takes an
// argument), wherever it stands, even behind an option error. Prints nothing
// and leaves the arguments and the parser's state for parse_command_line.
bool command_line_changes_camera(int argc, char** argv);

// strtoul(text, nullptr, 0) as the camera computes it, where unsigned long
// has 32 bits: leading blanks, a sign, 0x and 0 prefixes; a magnitude past
// 0xFFFFFFFF gives 0xFFFFFFFF, a '-' negates modulo 2^32, text that is no
// number gives 0. The same on every host, so a 64-bit build acts as the
// camera does.
uint32_t strtoul32(const char* text);

}  // namespace cli
