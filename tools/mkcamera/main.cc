// mkcamera: creates the root directory of a simulated camera for update-sim,
// restarts one (--boot) or shows what its boot loader would do (--show-boot).
//
// A host tool. Everything is checked, and every file's contents made, before
// the first file is touched, so bad input leaves the disk as it was.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bootcfg/part_table.h"
#include "platform/sim/boot_loader.h"
#include "tools/errors.h"
#include "tools/mkcamera/contents.h"
#include "tools/mkcamera/options.h"
#include "tools/mkcamera/writer.h"

namespace mkcamera {
namespace {

constexpr char kTool[] = "mkcamera";

void make_camera(const Options& options) {
  const EnvCopies env = environment_copies(options);

  int root_fd = open_root(options);
  Writer writer(options.root);
  writer.adopt(root_fd);
  int dev = writer.directory(root_fd, "", "dev");
  int proc = writer.directory(root_fd, "", "proc");
  int tmp = writer.directory(root_fd, "", "tmp");
  int mnt = writer.directory(root_fd, "", "mnt");
  int nand = writer.directory(mnt, "mnt", "nand");
  writer.directory(dev, "dev", "shm");

  for (size_t i = 0; i < kPartitionCount; ++i) {
    std::string name = "mtd" + std::to_string(i);
    const std::vector<uint8_t>* copy = nullptr;
    if (i == bootcfg::kEnv1 && !env.copy[0].empty()) copy = &env.copy[0];
    if (i == bootcfg::kEnv2 && !env.copy[1].empty()) copy = &env.copy[1];
    size_t written = copy != nullptr ? copy->size() : 0;
    writer.file(dev, "dev", name.c_str(), copy != nullptr ? copy->data() : nullptr, written,
                options.sizes[i] - written);
    writer.text_file(dev, "dev", (name + ".geometry").c_str(), geometry_text(options, i));
  }
  writer.text_file(proc, "proc", "mtd", proc_mtd_text(options));
  writer.text_file(proc, "proc", "cmdline", cmdline_text(options.slot));

  if (options.eeprom == Eeprom::kAbsent) {
    writer.remove(dev, "dev", "i2c-2");
  } else {
    const std::vector<uint8_t> eeprom = eeprom_bytes(options);
    writer.file(dev, "dev", "i2c-2", eeprom.data(), eeprom.size());
  }

  const std::pair<const char*, const std::optional<std::string>*> tmp_files[] = {
      {"sensor_type", &options.sensor}, {"codec_type", &options.codec}};
  for (const auto& [name, text] : tmp_files) {
    if (text->has_value())
      writer.text_file(tmp, "tmp", name, **text);
    else
      writer.remove(tmp, "tmp", name);
  }

  // The keyring and the floor of signed images, only when asked for.
  const bool signing = options.keyring || options.security_version;
  struct stat etc_update;
  if (signing || stat((options.root + "/etc/update").c_str(), &etc_update) == 0) {
    int etc = writer.directory(root_fd, "", "etc");
    int update = writer.directory(etc, "etc", "update");
    if (options.keyring)
      writer.text_file(update, "etc/update", "trusted-keys.pem", *options.keyring);
    else
      writer.remove(update, "etc/update", "trusted-keys.pem");
    if (options.security_version)
      writer.text_file(update, "etc/update", "security-version",
                       std::to_string(*options.security_version) + "\n");
    else
      writer.remove(update, "etc/update", "security-version");
  }

  // A fresh camera carries no trace of earlier update-sim runs.
  for (const char* name : {"shell.log", "flash.log", "faults"}) writer.remove(root_fd, "", name);
  writer.remove(nand, "mnt/nand", "upfw.log");
}

// The camera's restart, as update-sim makes it after a reboot, for programs
// that restart a simulated camera themselves.
int restart(const Options& options) {
  struct stat root;
  if (stat(options.root.c_str(), &root) != 0)
    return tools::report_bad_file(kTool, options.root + ": " + std::strerror(errno));
  if (!S_ISDIR(root.st_mode))
    return tools::report_bad_file(kTool, options.root + ": not a directory");
  const platform::sim::BootOutcome outcome = platform::sim::restart_camera(options.root);
  if (!outcome.boots) return tools::report_failure(kTool, options.root + " " + outcome.describe());
  std::printf("%s\n", outcome.describe().c_str());
  return tools::kExitOk;
}

// Values as one line each: a backslash doubled, a newline as \n.
std::string one_line(const std::string& value) {
  std::string line;
  for (char c : value) {
    if (c == '\\')
      line += "\\\\";
    else if (c == '\n')
      line += "\\n";
    else
      line += c;
  }
  return line;
}

// The boot loader's view of the camera, for programs that compare it with
// another boot loader's: nothing is written.
int show_boot(const Options& options) {
  struct stat root;
  if (stat(options.root.c_str(), &root) != 0)
    return tools::report_bad_file(kTool, options.root + ": " + std::strerror(errno));
  if (!S_ISDIR(root.st_mode))
    return tools::report_bad_file(kTool, options.root + ": not a directory");
  const platform::sim::BootOutcome outcome =
      platform::sim::boot_camera(options.root, platform::sim::ImageCheck::kHeaderedImages);
  std::string text = outcome.describe() + "\n";
  text += outcome.copy < 0 ? "copy none\n" : "copy env" + std::to_string(outcome.copy + 1) + "\n";
  for (const auto& [name, value] : outcome.environment) text += name + "=" + one_line(value) + "\n";
  std::fputs(text.c_str(), stdout);
  return tools::kExitOk;
}

int run(int argc, char** argv) {
  try {
    bool help = false;
    Options options = parse_options(argc, argv, &help);
    if (help) {
      std::fputs(kHelp, stdout);
      return tools::kExitOk;
    }
    if (options.boot) return restart(options);
    if (options.show_boot) return show_boot(options);
    make_camera(options);
    return tools::kExitOk;
  } catch (const BadInput& error) {
    return tools::report_bad_input(kTool, error.message);
  } catch (const WriteFailure& error) {
    return tools::report_failure(kTool, error.message);
  } catch (const std::exception& error) {
    return tools::report_failure(kTool, error.what());
  }
}

}  // namespace
}  // namespace mkcamera

int main(int argc, char** argv) { return mkcamera::run(argc, argv); }
