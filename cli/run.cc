#include "cli/run.h"

#include <cstdio>
#include <cstring>
#include <optional>

#include "bootenv/bootenv.h"
#include "cli/options.h"
#include "cli/result_log.h"
#include "cli/run_lock.h"
#include "image/image.h"
#include "update/compat.h"
#include "update/stream.h"
#include "update/update_firmware.h"

namespace cli {
namespace {

int exit_status(int32_t code) { return static_cast<int>(static_cast<uint32_t>(code) & 0xFF); }

}  // namespace

int run_update(int argc, char** argv, platform::Platform& p) {
  // Runs that change the camera take turns, from before the environment is
  // read until the end: two at once would mix their writes.
  platform::FileHandle run_lock(p, -1);
  // What the gate judges by is read before the run writes anything under
  // /tmp (the lock, the progress file).
  std::optional<update::GateFiles> gate_files;
  if (command_line_changes_camera(argc, argv)) {
    gate_files = update::read_gate_files(p);
    int refused = take_run_lock(p, &run_lock);
    if (refused != 0) return refused;
  }

  bootenv::EnvStore env(p);
  // A store that did not load still answers lookups and sets safely.
  bootenv::bootenv_load(env);

  RunOptions options;
  if (parse_command_line(argc, argv, p, env, &options) != 0) return 255;

  char message[256] = {};
  const char* path = options.image_path;
  // The image as the gate judged it: what is listed, unpacked and installed
  // must be that file, unchanged.
  image::ImageRecord judged;

  // An installation tells other software how far it has come; a reader sees
  // the end only once the result log is written.
  std::optional<update::Progress> progress;
  if (options.upfw) progress.emplace(p);
  const auto finish = [&progress](int32_t result) {
    if (progress) progress->finish(result);
  };

  // "-": the image arrives on standard input, read once front to back; it
  // can be installed, not listed or unpacked as well.
  const bool streamed = std::strcmp(path, "-") == 0;
  if (streamed && (options.list || options.analysis || !options.upfw)) {
    platform::put(p.err(), "Error: an image on standard input (-) can only be installed (-u)\n");
    return 255;
  }
  std::optional<update::ImageStream> stream;
  platform::FileHandle input(p, -1);

  if (options.upfw || options.analysis) {
    // Read once per run: with a keyring only signed images get past here.
    const image::Trust trust = image::load_trust(p);
    int code = 0;
    if (streamed) {
      input.adopt(p.standard_input());
      stream.emplace(p, input.get(), options.stream_timeout_s);
      uint8_t header[image::kHeaderSize] = {};
      if (!input.valid()) {
        platform::print_error(p.err(), "standard input");
        code = update::code(update::InstallFailure::kStreamEnded);
        format_result_message(code, message, sizeof message);
      } else if (stream->read(header, sizeof header) != sizeof header) {
        code = stream->failure();
        format_result_message(code, message, sizeof message);
      } else {
        code = update::check_stream_compatibility(p, env, header, message, &judged, &trust,
                                                  gate_files ? &*gate_files : nullptr);
      }
    } else {
      code = update::check_compatibility(p, env, path, message, &judged, &trust,
                                         gate_files ? &*gate_files : nullptr);
    }
    if (code != 0) {
      write_upfw_log(p, code, message);
      finish(code);
      return exit_status(code);
    }
  }

  if (options.list) {
    platform::print(p.out(), "List upfw %s infomation.\n", path);
    int code = image::image_list_info(p, path, &judged);
    if (code != 0) {
      platform::print(p.err(), "List upfw %s infomation failed!\n", path);
      finish(code);
      return exit_status(code);
    }
  }

  if (options.analysis) {
    platform::print(p.out(), "Analysis image %s \n", path);
    int code = image::image_analysis(p, path, 0, &judged);
    if (code != 0) {
      std::snprintf(message, sizeof message, "Analysis %s faild!\n", path);
      write_upfw_log(p, code, message);
      finish(code);
      return exit_status(code);
    }
  }

  if (!options.upfw) {
    bootenv::bootenv_release(env);
    return 0;
  }

  platform::print(p.out(), "Begin update %s \n", path);
  platform::FileStatus status;
  if (p.stat(kResultLogPath, &status) == 0) {
    platform::put(p.err(), "Has update, update again!");
    p.run_shell("rm -f /mnt/nand/upfw.log");
  }

  int32_t result = streamed ? update::update_firmware_stream(p, env, *stream, judged, &*progress)
                            : update::update_firmware(p, env, path, &judged, &*progress);
  format_result_message(result, message, sizeof message);
  write_upfw_log(p, result, message);
  finish(result);
  return exit_status(result);
}

}  // namespace cli
