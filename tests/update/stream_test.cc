// `update -u -`: the image on standard input, read once and never stored.
// A good stream installs exactly what the same file installs; a stream that
// ends, stalls, goes back or carries wrong bytes fails with its own code,
// the boot variables and the running slot untouched and nothing recorded
// for the row under way.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "image/le.h"
#include "tests/support/sim_camera.h"
#include "tests/support/test_keys.h"

namespace {

using testing_support::ProgramResult;
using testing_support::TempDir;

// The image's own little-endian words, read and written in place.
void put_le32(std::string& bytes, size_t at, uint32_t value) {
  image::store_le32(reinterpret_cast<uint8_t*>(bytes.data() + at), value);
}
uint32_t le32(const std::string& bytes, size_t at) {
  return image::load_le32(reinterpret_cast<const uint8_t*>(bytes.data() + at));
}

// Entry fields in the 80-byte header entries.
constexpr size_t kOffset = 0;
constexpr size_t kSize = 4;

class StreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    parts_.write("uImage", std::string(90000, 'k') + std::string(30000, 'K'));
    parts_.write("rootfs.ubi", std::string(200000, 'f') + std::string(77777, 'F'));
    parts_.write("tool", "#!/bin/sh\necho tool\n");
    image_ = make_image({});
  }

  std::string make_image(const std::vector<std::string>& signing) {
    std::vector<std::string> args = {
        "-o", parts_.file("fw.bin"),
        "-e", "1:ker:4.2.2.11:" + parts_.file("uImage") + ":2022/5/6",
        "-e", "2:fs:40.7.0.81:" + parts_.file("rootfs.ubi") + ":2022/5/6:0:1",
        "-e", "3:cmd:0.1.0.3:" + parts_.file("tool") + ":2022/5/6"};
    args.insert(args.end(), signing.begin(), signing.end());
    const ProgramResult made = testing_support::run_program(MKUPFW_BINARY, args, "", parts_.path());
    EXPECT_EQ(made.status, 0) << made.err;
    return parts_.read("fw.bin");
  }

  // update-sim -u - on `root`, fed `bytes` by a shell: whole, or in pieces
  // of `piece` bytes with a pause between them.
  ProgramResult stream(const TempDir& root, const std::string& bytes,
                       const std::string& options = "", size_t piece = 0,
                       const std::string& tail = "") {
    parts_.write("stream.bin", bytes);
    std::string feed = "cat stream.bin";
    if (piece != 0)
      feed = "{ split -b " + std::to_string(piece) +
             " stream.bin piece.; for f in piece.*; do cat $f; sleep 0.05; done; " + tail + "}";
    else if (!tail.empty())
      feed = "{ cat stream.bin; " + tail + "}";
    return testing_support::run_host_program(
        "/bin/sh",
        {"-c", feed + " | " + testing_support::target_command(UPDATE_SIM_BINARY) + " " + options +
                   " -u -"},
        root.path(), parts_.path());
  }

  // Every file of the camera with its bytes, the traces and the tool's own
  // directory aside.
  static std::map<std::string, std::string> files(const TempDir& root) {
    std::map<std::string, std::string> all;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root.path())) {
      if (!entry.is_regular_file()) continue;
      const std::string relative = entry.path().lexically_relative(root.path()).string();
      all[relative] = root.read(relative);
    }
    return all;
  }

  TempDir parts_;
  std::string image_;
};

TEST_F(StreamTest, InstallsWhatTheFileInstallsWithoutStoringIt) {
  // Given the same image from a file and from a pipe (whole, and in small
  // pieces with pauses), every partition, the environment and the result
  // log end the same, and no file on the camera holds the image.
  TempDir from_file;
  testing_support::make_camera(from_file, {"--codec", "codec_internal"});
  parts_.write("file.bin", image_);
  const ProgramResult by_path = testing_support::run_program(
      UPDATE_SIM_BINARY, {"-u", "./file.bin"}, from_file.path(), parts_.path());
  ASSERT_EQ(by_path.status, 0) << by_path.err;

  for (size_t piece : {size_t{0}, size_t{7000}}) {
    SCOPED_TRACE(piece);
    TempDir root;
    testing_support::make_camera(root, {"--codec", "codec_internal"});
    const ProgramResult streamed = stream(root, image_, "", piece);
    ASSERT_EQ(streamed.status, 0) << streamed.err;
    EXPECT_EQ(streamed.err, "update success!\n");
    auto expected = files(from_file);
    auto got = files(root);
    for (const char* trace : {"flash.log", "shell.log", "tmp/upfw/progress"}) {
      expected.erase(trace);
      got.erase(trace);
    }
    EXPECT_TRUE(expected == got);
    for (const auto& [name, bytes] : got)
      EXPECT_EQ(bytes.find(image_.substr(0, 4096)), std::string::npos) << name;
  }
}

struct BadStream {
  const char* case_name;
  std::function<std::string(const std::string&)> damage;  // of the image's bytes
  std::string options = "";
  std::string tail = "";  // shell words after the bytes are sent
  int status;
  const char* err_tail;
  bool flash_touched;      // the inactive slot may hold a part
  const char* unrecorded;  // the row under way, whose record must stay
};

// The environment's line for `name`, as the tool prints it.
std::string variable(const std::string& environment, const std::string& name) {
  const size_t at = environment.find("\n" + name + "=");
  if (at == std::string::npos) return "";
  return environment.substr(at + 1, environment.find('\n', at + 1) - at - 1);
}

void PrintTo(const BadStream& c, std::ostream* os) { *os << c.case_name; }

class BadStreamTest : public StreamTest, public ::testing::WithParamInterface<BadStream> {};

TEST_P(BadStreamTest, FailsWithItsCodeAndSwitchesNothing) {
  const BadStream& c = GetParam();
  TempDir root;
  testing_support::make_camera(root, {"--codec", "codec_internal"});
  const std::string before = testing_support::printed_environment(root);
  const std::string running_kernel = root.read("dev/mtd3");
  const std::string running_fs = root.read("dev/mtd5");

  const ProgramResult result = stream(root, c.damage(image_), c.options, 0, c.tail);

  EXPECT_EQ(result.status, c.status) << result.err;
  EXPECT_TRUE(result.err.size() >= std::string(c.err_tail).size() &&
              result.err.compare(result.err.size() - std::string(c.err_tail).size(),
                                 std::string::npos, c.err_tail) == 0)
      << result.err;
  // Nothing switched, the row under way not recorded, the running slot as
  // it was.
  const std::string after = testing_support::printed_environment(root);
  for (const char* name : {"bootargs", "bootcmd"})
    EXPECT_EQ(variable(after, name), variable(before, name)) << name;
  // Marked incomplete when its partition was erased, else as it was.
  const std::string unrecorded = variable(after, c.unrecorded);
  EXPECT_TRUE(unrecorded == variable(before, c.unrecorded) ||
              unrecorded == testing_support::incomplete_record(variable(before, c.unrecorded)))
      << unrecorded;
  EXPECT_TRUE(root.read("dev/mtd3") == running_kernel);
  EXPECT_TRUE(root.read("dev/mtd5") == running_fs);
  // The gate may store the chip information; the other slot is untouched
  // when the stream failed before its first payload.
  const std::string trace = root.exists("flash.log") ? root.read("flash.log") : "";
  if (!c.flash_touched) {
    EXPECT_EQ(trace.find("/dev/mtd4"), std::string::npos) << trace;
    EXPECT_EQ(trace.find("/dev/mtd6"), std::string::npos) << trace;
  }
}

std::string cut(const std::string& bytes, size_t length) { return bytes.substr(0, length); }

INSTANTIATE_TEST_SUITE_P(
    Streams, BadStreamTest,
    ::testing::Values(
        BadStream{.case_name = "EmptyStream",
                  .damage = [](const std::string&) { return std::string(); },
                  .status = 235,
                  .err_tail = "update stream ended early!\n",
                  .flash_touched = false,
                  .unrecorded = "ker2"},
        BadStream{.case_name = "EndsInTheHeader",
                  .damage = [](const std::string& b) { return cut(b, 1000); },
                  .status = 235,
                  .err_tail = "update stream ended early!\n",
                  .flash_touched = false,
                  .unrecorded = "ker2"},
        BadStream{.case_name = "EndsAtTheKernelsStart",
                  .damage = [](const std::string& b) { return cut(b, le32(b, 80 + kOffset)); },
                  .status = 235,
                  .err_tail = "update stream ended early!\n",
                  .flash_touched = true,
                  .unrecorded = "ker2"},
        BadStream{
            .case_name = "EndsInsideTheKernel",
            .damage = [](const std::string& b) { return cut(b, le32(b, 80 + kOffset) + 50001); },
            .status = 235,
            .err_tail = "update stream ended early!\n",
            .flash_touched = true,
            .unrecorded = "ker2"},
        BadStream{
            .case_name = "EndsInsideTheFileSystem",
            .damage = [](const std::string& b) { return cut(b, le32(b, 160 + kOffset) + 100000); },
            .status = 235,
            .err_tail = "update stream ended early!\n",
            .flash_touched = true,
            .unrecorded = "fs2"},
        // The tool's payload is not written, yet checked as a file's would be.
        BadStream{.case_name = "EndsInsideTheToolsPayload",
                  .damage = [](const std::string& b) { return cut(b, le32(b, 240 + kOffset) + 5); },
                  .status = 235,
                  .err_tail = "update stream ended early!\n",
                  .flash_touched = true,
                  .unrecorded = "bootcmd"},
        BadStream{.case_name = "CorruptKernelByte",
                  .damage =
                      [](const std::string& b) {
                        std::string d = b;
                        d[le32(b, 80 + kOffset) + 777] ^= 0x20;
                        return d;
                      },
                  .status = 232,
                  .err_tail = "update stream corrupted!\n",
                  .flash_touched = true,
                  .unrecorded = "ker2"},
        BadStream{.case_name = "CorruptToolByte",
                  .damage =
                      [](const std::string& b) {
                        std::string d = b;
                        d[le32(b, 240 + kOffset) + 3] ^= 0x01;
                        return d;
                      },
                  .status = 232,
                  .err_tail = "check_img_crc cmd failed\nupdate stream corrupted!\n",
                  .flash_touched = true,
                  .unrecorded = "bootcmd"},
        // The file system's payload placed before the kernel's.
        BadStream{.case_name = "PayloadsOutOfOrder",
                  .damage =
                      [](const std::string& b) {
                        std::string d = b;
                        put_le32(d, 160 + kOffset, le32(b, 80 + kOffset));
                        return d;
                      },
                  .status = 234,
                  .err_tail = "update stream out of order!\n",
                  .flash_touched = false,
                  .unrecorded = "fs2"},
        BadStream{
            .case_name = "StallsInsideTheFileSystem",
            .damage = [](const std::string& b) { return cut(b, le32(b, 160 + kOffset) + 4096); },
            .options = "--stream-timeout 1",
            .tail = "sleep 3; ",
            .status = 233,
            .err_tail = "update stream stalled!\n",
            .flash_touched = true,
            .unrecorded = "fs2"}),
    [](const auto& info) { return std::string(info.param.case_name); });

TEST_F(StreamTest, KeyringCameraRefusesUnsignedAndRolledBackStreamsBeforeAnyFlashOperation) {
  TempDir keys;
  keys.write("release.pem", testing_support::kReleaseKey.private_pem);
  keys.write("release.pub", testing_support::kReleaseKey.public_pem);
  TempDir root;
  testing_support::make_camera(root, {"--codec", "codec_internal", "--keyring",
                                      keys.file("release.pub"), "--security-version", "2"});

  const ProgramResult unsigned_stream = stream(root, image_);
  EXPECT_EQ(unsigned_stream.status, 236);
  EXPECT_EQ(unsigned_stream.err, "image is not signed!\n");
  EXPECT_FALSE(root.exists("flash.log"));

  const ProgramResult rolled_back =
      stream(root, make_image({"--sign", keys.file("release.pem"), "--security-version", "1"}));
  EXPECT_EQ(rolled_back.status, 236);
  EXPECT_EQ(rolled_back.err, "image security version 1 is below 2!\n");
  EXPECT_FALSE(root.exists("flash.log"));

  const std::string signed_image =
      make_image({"--sign", keys.file("release.pem"), "--security-version", "2"});
  const ProgramResult signed_stream = stream(root, signed_image);
  EXPECT_EQ(signed_stream.status, 0) << signed_stream.err;
}

TEST_F(StreamTest, BootLoaderTooLargeToHoldIsNeverErased) {
  // A boot loader has no second copy: one that cannot be held whole and
  // checked before its partition is erased is refused as it arrives.
  TempDir root;
  testing_support::make_camera(root, {"--codec", "codec_internal", "--size", "uboot=10M"});
  parts_.write("u-boot.bin", std::string(9u << 20, 'b'));
  const ProgramResult made = testing_support::run_program(
      MKUPFW_BINARY,
      {"-o", parts_.file("bld.bin"), "-e", "0:bld:4.2.2.37:" + parts_.file("u-boot.bin"), "-e",
       "1:ker:4.2.2.11:" + parts_.file("uImage") + ":2022/5/6", "-e",
       "2:fs:40.7.0.81:" + parts_.file("rootfs.ubi") + ":2022/5/6:0:1"},
      "", parts_.path());
  ASSERT_EQ(made.status, 0) << made.err;
  const std::string uboot = root.read("dev/mtd0");

  const ProgramResult result = stream(root, parts_.read("bld.bin"));
  EXPECT_EQ(result.status, 232) << result.err;
  EXPECT_EQ(result.err.substr(std::min(result.err.find("Boot loader"), result.err.size())),
            "Boot loader bld of 9437184 bytes is more than 8388608 to hold!\n"
            "update stream corrupted!\n");
  EXPECT_EQ(root.read("dev/mtd0"), uboot);
}

TEST_F(StreamTest, GateRefusesAStreamAsItRefusesTheFile) {
  // Given firmware of another processor family, the stream is refused with
  // the file's code and text, and nothing of the slot is written.
  std::string foreign = image_;
  foreign[160 + 8 + 3] = 0x63;  // fs version's family byte
  TempDir from_file;
  testing_support::make_camera(from_file, {"--codec", "codec_internal"});
  parts_.write("foreign.bin", foreign);
  const ProgramResult file = testing_support::run_program(
      UPDATE_SIM_BINARY, {"-u", "./foreign.bin"}, from_file.path(), parts_.path());
  TempDir root;
  testing_support::make_camera(root, {"--codec", "codec_internal"});
  const ProgramResult streamed = stream(root, foreign);
  EXPECT_EQ(streamed.status, file.status);
  EXPECT_EQ(streamed.status, 241);
  EXPECT_EQ(streamed.err, file.err);
  EXPECT_EQ(root.read("mnt/nand/upfw.log"), from_file.read("mnt/nand/upfw.log"));
  EXPECT_FALSE(root.exists("flash.log") &&
               root.read("flash.log").find("mtd4") != std::string::npos);
}

TEST_F(StreamTest, OnlyInstallingTakesAStream) {
  TempDir root;
  testing_support::make_camera(root);
  for (const char* option : {"-l", "-a"}) {
    const ProgramResult result =
        testing_support::run_program(UPDATE_SIM_BINARY, {option, "-"}, root.path(), parts_.path());
    EXPECT_EQ(result.status, 255) << option;
    EXPECT_EQ(result.err, "Error: an image on standard input (-) can only be installed (-u)\n");
  }
}

}  // namespace
