// A run lists, unpacks and installs the image the compatibility gate judged,
// or nothing: an image file renamed over, rewritten or cut while the run goes
// on is refused, and the boot variables keep starting the running slot.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "bootenv/bootenv.h"
#include "cli/run.h"
#include "platform/sim/sim_platform.h"
#include "tests/support/sim_camera.h"
#include "tests/update/update_test_support.h"

namespace {

using platform::sim::OpKind;
using testing_support::TempDir;
using update_testing::Component;
using update_testing::payload_bytes;

constexpr char kImage[] = "/dev/shm/updateFM.bin";

// The judged image and two others of the same length: one the gate would
// also accept, one it refuses (another processor family).
std::vector<Component> image_of(const char* fs_version, uint32_t seed) {
  return {{1, "ker", "4.2.2.11", payload_bytes(140000, seed)},
          {2, "fs", fs_version, payload_bytes(300000, seed + 1)},
          {3, "cmd", "0.1.0.2", payload_bytes(3000, seed + 2)}};
}

// An image brought long before the run: any rewrite gives it a new time.
const timespec kLongAgo[2] = {{946684800, 0}, {946684800, 0}};

enum class Change {
  kRenameAccepted,
  kRenameRefused,
  kRewriteInPlace,
  // Rewritten within one tick of a coarse file clock (1-2 s on some file
  // systems): device, inode, size and time all stay, only the bytes tell.
  kRewriteInPlaceKeepingTime,
  kTruncate,
};

struct ChangeCase {
  const char* name;
  std::vector<std::string> args;
  // The change happens just before this operation (path "" is the image).
  OpKind op;
  std::string path;
  int nth;
  Change change;
  int status;
  std::optional<std::string> log_code;  // the result log's code line; none: no log
  std::string err_tail;
  bool ker2_recorded = false;
  bool fs2_recorded = false;
  bool tool_unpacked = false;
};

void PrintTo(const ChangeCase& c, std::ostream* os) { *os << c.name; }

class ImageIdentityTest : public ::testing::TestWithParam<ChangeCase> {
 protected:
  void SetUp() override {
    ASSERT_EQ(update_testing::make_small_camera(root_), "");
    ASSERT_EQ(update_testing::make_image(work_, root_.file("dev/shm/updateFM.bin"),
                                         image_of("40.7.0.81", 2)),
              "");
    ASSERT_EQ(
        update_testing::make_image(work_, work_.file("accepted.bin"), image_of("40.7.0.82", 7)),
        "");
    ASSERT_EQ(
        update_testing::make_image(work_, work_.file("refused.bin"), image_of("41.7.0.81", 12)),
        "");
    ASSERT_EQ(utimensat(AT_FDCWD, root_.file("dev/shm/updateFM.bin").c_str(), kLongAgo, 0), 0);
  }

  void change(Change how) {
    const std::string image = root_.file("dev/shm/updateFM.bin");
    const std::string next = root_.file("dev/shm/next.bin");
    switch (how) {
      case Change::kRenameAccepted:
      case Change::kRenameRefused:
        std::filesystem::copy_file(
            work_.file(how == Change::kRenameAccepted ? "accepted.bin" : "refused.bin"), next);
        ASSERT_EQ(std::rename(next.c_str(), image.c_str()), 0);
        break;
      case Change::kRewriteInPlace:
      case Change::kRewriteInPlaceKeepingTime: {
        const std::string bytes = work_.read("accepted.bin");
        const int fd = ::open(image.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        ::close(fd);
        if (how == Change::kRewriteInPlaceKeepingTime) {
          ASSERT_EQ(utimensat(AT_FDCWD, image.c_str(), kLongAgo, 0), 0);
        }
        break;
      }
      case Change::kTruncate:
        ASSERT_EQ(::truncate(image.c_str(), 4096), 0);
        break;
    }
  }

  std::map<std::string, std::string> environment() {
    std::map<std::string, std::string> variables;
    for (const std::string& line :
         update_testing::lines_of(testing_support::printed_environment(root_))) {
      const size_t equals = line.find('=');
      if (equals != std::string::npos) variables[line.substr(0, equals)] = line.substr(equals + 1);
    }
    return variables;
  }

  // update-sim's run in this process, with the change made at the case's
  // operation.
  int run(const ChangeCase& c) {
    platform::sim::SimPlatform sim(root_.path(), out_, err_);
    std::map<std::pair<OpKind, std::string>, int> seen;
    bool changed = false;
    sim.set_operation_observer([&](OpKind op, const std::string& path) {
      const std::string target = c.path.empty() ? kImage : c.path;
      if (!changed && op == c.op && path == target && ++seen[{op, path}] == c.nth) {
        changed = true;
        change(c.change);
      }
    });
    std::vector<std::string> text = {"update-sim"};
    text.insert(text.end(), c.args.begin(), c.args.end());
    std::vector<char*> argv;
    for (std::string& arg : text) argv.push_back(arg.data());
    argv.push_back(nullptr);
    const int status = cli::run_update(static_cast<int>(text.size()), argv.data(), sim);
    EXPECT_TRUE(changed) << "the run never reached the operation of the change";
    return status;
  }

  TempDir root_;
  TempDir work_;
  platform::StringStream out_;
  platform::StringStream err_;
};

TEST_P(ImageIdentityTest, AChangedImageIsRefusedAndTheBootVariablesStay) {
  const ChangeCase& c = GetParam();
  auto before = environment();
  const std::string flash_ker2 = root_.read("dev/mtd4");

  EXPECT_EQ(run(c), c.status) << err_.text();
  const std::string err = err_.text();
  EXPECT_EQ(err.substr(err.size() - std::min(err.size(), c.err_tail.size())), c.err_tail) << err;
  if (c.log_code) {
    EXPECT_EQ(std::string(root_.read("mnt/nand/upfw.log").c_str()), *c.log_code);
  } else {
    EXPECT_FALSE(root_.exists("mnt/nand/upfw.log"));
  }
  auto after = environment();
  EXPECT_EQ(after["bootargs"], before.at("bootargs"));
  EXPECT_EQ(after["bootcmd"], before.at("bootcmd"));
  // Not recorded: as it was, or marked incomplete once its partition was
  // about to be erased.
  for (auto [name, recorded] : {std::pair{"ker2", c.ker2_recorded}, {"fs2", c.fs2_recorded}})
    EXPECT_EQ(after[name] != before[name] &&
                  after[name] != testing_support::incomplete_record(before[name]),
              recorded)
        << name;
  EXPECT_EQ(root_.exists("dev/shm/update"), c.tool_unpacked);
  if (!c.ker2_recorded && c.args == std::vector<std::string>{"-u"} && c.log_code == "-2\n") {
    EXPECT_EQ(root_.read("dev/mtd4"), flash_ker2) << "written before the change was found";
  }
}

constexpr char kChanged[] = "Image file changed during the update!\n";

INSTANTIATE_TEST_SUITE_P(
    Changes, ImageIdentityTest,
    ::testing::Values(
        // Opens of the image in an installation: 1 the gate, 2 the
        // verification, 3 the header, 4 the kernel's writer, 5 the file
        // system's writer.
        ChangeCase{.name = "RenamedBeforeVerification",
                   .args = {"-u"},
                   .op = OpKind::kOpen,
                   .path = "",
                   .nth = 2,
                   .change = Change::kRenameAccepted,
                   .status = 254,
                   .log_code = "-2\n",
                   .err_tail = std::string(kChanged) + "Verify update firmware faild!\n" +
                               "verify update firmware faild!\n"},
        ChangeCase{.name = "RefusedImageRenamedBeforeTheHeaderRead",
                   .args = {"-u"},
                   .op = OpKind::kOpen,
                   .path = "",
                   .nth = 3,
                   .change = Change::kRenameRefused,
                   .status = 254,
                   .log_code = "-2\n",
                   .err_tail = std::string(kChanged) + "Verify update firmware faild!\n" +
                               "verify update firmware faild!\n"},
        // The rewrite keeps the file's identity: the judged header differs.
        ChangeCase{.name = "RewrittenKeepingItsTimeBeforeVerification",
                   .args = {"-u"},
                   .op = OpKind::kOpen,
                   .path = "",
                   .nth = 2,
                   .change = Change::kRewriteInPlaceKeepingTime,
                   .status = 254,
                   .log_code = "-2\n",
                   .err_tail = std::string(kChanged) + "Verify update firmware faild!\n" +
                               "verify update firmware faild!\n"},
        ChangeCase{.name = "TruncatedBeforeTheFirstRow",
                   .args = {"-u"},
                   .op = OpKind::kOpen,
                   .path = "",
                   .nth = 4,
                   .change = Change::kTruncate,
                   .status = 254,
                   .log_code = "-2\n",
                   .err_tail = std::string(kChanged) + "Verify update firmware faild!\n" +
                               "verify update firmware faild!\n"},
        // Found once the kernel is written, before its record is stored.
        ChangeCase{.name = "RewrittenWhileTheKernelIsWritten",
                   .args = {"-u"},
                   .op = OpKind::kWrite,
                   .path = "/dev/mtd4",
                   .nth = 2,
                   .change = Change::kRewriteInPlace,
                   .status = 0x10,
                   .log_code = "528\n",  // 0x210
                   .err_tail = std::string(kChanged) + "ErrCode(0x00000210) \n"},
        // The kernel's payload runs out of file: a cut image, not short flash.
        ChangeCase{.name = "TruncatedWhileTheKernelIsWritten",
                   .args = {"-u"},
                   .op = OpKind::kWrite,
                   .path = "/dev/mtd4",
                   .nth = 2,
                   .change = Change::kTruncate,
                   .status = 0x10,
                   .log_code = "528\n",  // 0x210
                   .err_tail = std::string("read file return 0 size!\n") + kChanged +
                               "ErrCode(0x00000210) \n"},
        // The writer's descriptor still reads the judged file: the path tells.
        ChangeCase{.name = "RenamedWhileTheKernelIsWritten",
                   .args = {"-u"},
                   .op = OpKind::kWrite,
                   .path = "/dev/mtd4",
                   .nth = 2,
                   .change = Change::kRenameAccepted,
                   .status = 0x10,
                   .log_code = "528\n",
                   .err_tail = std::string(kChanged) + "ErrCode(0x00000210) \n"},
        ChangeCase{.name = "RenamedBeforeTheFileSystemRow",
                   .args = {"-u"},
                   .op = OpKind::kOpen,
                   .path = "",
                   .nth = 5,
                   .change = Change::kRenameRefused,
                   .status = 0x10,
                   .log_code = "1040\n",  // 0x410
                   .err_tail = std::string(kChanged) + "ErrCode(0x00000410) \n",
                   .ker2_recorded = true},
        // The file system is written and recorded; the check before the boot
        // variables finds the change.
        ChangeCase{.name = "RenamedWhileTheFileSystemIsReadBack",
                   .args = {"-u"},
                   .op = OpKind::kRead,
                   .path = "/dev/mtd6",
                   .nth = 2,
                   .change = Change::kRenameAccepted,
                   .status = 0x10,
                   .log_code = "1040\n",
                   .err_tail = std::string(kChanged) + "ErrCode(0x00000410) \n",
                   .ker2_recorded = true,
                   .fs2_recorded = true},
        // Opens with -l -u: 1 the gate, 2 the listing.
        ChangeCase{.name = "RenamedBeforeTheListing",
                   .args = {"-l", "-u"},
                   .op = OpKind::kOpen,
                   .path = "",
                   .nth = 2,
                   .change = Change::kRenameRefused,
                   .status = 255,
                   .log_code = std::nullopt,
                   .err_tail = std::string(kChanged) +
                               "List upfw /dev/shm/updateFM.bin infomation failed!\n"},
        ChangeCase{.name = "RenamedBeforeTheUnpacking",
                   .args = {"-a"},
                   .op = OpKind::kOpen,
                   .path = "",
                   .nth = 2,
                   .change = Change::kRenameRefused,
                   .status = 255,
                   .log_code = "-1\n",
                   .err_tail = std::string(kChanged) + "Analysis /dev/shm/updateFM.bin faild!\n"},
        // Reads of the image with -a: 1 the gate's header, 2 the unpacking's,
        // 3 on the tool's payload.
        ChangeCase{.name = "RewrittenWhileTheToolIsCopied",
                   .args = {"-a"},
                   .op = OpKind::kRead,
                   .path = "",
                   .nth = 3,
                   .change = Change::kRewriteInPlace,
                   .status = 255,
                   .log_code = "-1\n",
                   .err_tail = std::string(kChanged) + "write /dev/shm/update faild\n" +
                               "Analysis /dev/shm/updateFM.bin faild!\n",
                   .tool_unpacked = true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
