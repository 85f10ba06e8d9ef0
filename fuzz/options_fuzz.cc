// Any command line: parsing ends with 0 or -1 and fields that hold their
// bounds, and a command line that the pre-check calls harmless changes no
// flash and reboots nothing.
//
// Input: the arguments behind "update", separated by zero bytes (at most 24).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "bootenv/bootenv.h"
#include "cli/options.h"
#include "fuzz/fuzz_support.h"

namespace {

// sizeof kEnvironment counts the literal's own terminating zero, so the data given to
// write_environment ends in two zero bytes after the last variable.
const char kEnvironment[] =
    "bootargs=mem=148M console=ttyAMA0,115200 ubi.mtd=fs1 root=ubi0:rootfs rootfstype=ubifs\0"
    "bootcmd=nboot 0x82000000 0 ker1; bootm\0"
    "bootdelay=1\0"
    "ethaddr=00:11:22:33:44:55\0";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Runs once per process: the partition table and command line stay as written for every input,
  // and only the environment is restored after a run that wrote flash.
  static const bool camera_made = [] {
    fuzzing::write_file("proc/mtd",
                        "dev:    size   erasesize  name\n"
                        "mtd1: 00080000 00020000 \"env1\"\n"
                        "mtd2: 00080000 00020000 \"env2\"\n");
    fuzzing::write_file("proc/cmdline", "mem=148M console=ttyAMA0,115200 ubi.mtd=fs1\n");
    fuzzing::write_environment(std::string(kEnvironment, sizeof kEnvironment));
    return true;
  }();
  (void)camera_made;

  std::vector<std::string> words;
  const std::string input(reinterpret_cast<const char*>(data), size);
  // Using <= lets a trailing zero byte or an empty input yield a final empty word: "-u\0" gives
  // "-u" and "", and an empty input gives one empty argument.
  for (size_t start = 0; start <= input.size() && words.size() < 24;) {
    size_t end = input.find('\0', start);
    if (end == std::string::npos) end = input.size();
    words.push_back(input.substr(start, end - start));
    start = end + 1;
  }
  std::vector<std::string> storage = {"update"};
  storage.insert(storage.end(), words.begin(), words.end());
  // The pointers aim into storage, which is not resized after this, so they stay valid for both
  // calls below.
  std::vector<char*> argv;
  for (std::string& word : storage) argv.push_back(word.data());
  argv.push_back(nullptr);
  const int argc = static_cast<int>(storage.size());
  // A copy of the pointer array, so the check after the pre-check can see whether it reordered or
  // replaced any argument.
  const std::vector<char*> given(argv);

  // Built after the input is split so its constructor clears both logs, and the checks below see
  // only this input's traces.
  fuzzing::Camera camera;
  bootenv::EnvStore env(camera.sim);
  // The environment was written valid, so a failed load is a finding.
  if (bootenv::bootenv_load(env) != 0) fuzzing::broken("the camera's environment did not load");

  const bool changes = cli::command_line_changes_camera(argc, argv.data());
  if (argv != given) fuzzing::broken("the pre-check moved the arguments");

  cli::RunOptions options;
  // Parsing receives the same argv array that the pre-check was given.
  const int result = cli::parse_command_line(argc, argv.data(), camera.sim, env, &options);
  if (result != 0 && result != -1) fuzzing::broken("parsing gave neither 0 nor -1");
  if (options.upfw > 1 || options.analysis > 1 || options.list > 1)
    fuzzing::broken("a mode flag is neither 0 nor 1");
  // A path with no zero byte inside its field could not be read as a string.
  if (strnlen(options.image_path, sizeof options.image_path) == sizeof options.image_path)
    fuzzing::broken("the image path fills its field without an end");
  if (!changes) {
    if (fuzzing::file_exists("flash.log")) fuzzing::broken("a harmless command line wrote flash");
    if (fuzzing::file_exists("shell.log")) {
      FILE* log = std::fopen((fuzzing::camera_root() + "/shell.log").c_str(), "r");
      char line[256];
      while (log != nullptr && std::fgets(line, sizeof line, log) != nullptr)
        if (std::strncmp(line, "reboot", 6) == 0)
          fuzzing::broken("a harmless command line rebooted");
      if (log != nullptr) std::fclose(log);
    }
  }
  bootenv::bootenv_release(env);
  // Only a run that wrote flash changed the environment the next one loads.
  if (fuzzing::file_exists("flash.log"))
    fuzzing::write_environment(std::string(kEnvironment, sizeof kEnvironment));
  return 0;
}
