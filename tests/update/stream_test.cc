// `update -u -`: the image on standard input, read once and never stored.
// A good stream installs exactly what the same file installs; a stream that
// ends, stalls, goes back or carries wrong bytes fails with its own code,
// the boot variables and the running slot untouched and nothing recorded
// for the row under way.
#include "update/stream.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "image/image.h"
#include "image/le.h"
#include "platform/output.h"
#include "platform/platform.h"
#include "platform/sim/sim_platform.h"
#include "tests/support/sim_camera.h"
#include "tests/support/test_keys.h"
#include "update/result.h"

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

// The environment's line for `name`, as the tool prints it.
std::string variable(const std::string& environment, const std::string& name) {
  const size_t at = environment.find("\n" + name + "=");
  if (at == std::string::npos) return "";
  return environment.substr(at + 1, environment.find('\n', at + 1) - at - 1);
}

// `bytes` with `length` bytes of filler before entry `index`'s payload, that
// payload and every later one moved on: a header may place a payload
// anywhere after the one before it, though mkupfw leaves no gap.
std::string with_gap(const std::string& bytes, size_t index, size_t length) {
  const uint32_t at = le32(bytes, image::kEntrySize * index + kOffset);
  std::string gapped = bytes.substr(0, at) + std::string(length, '\xA5') + bytes.substr(at);
  for (size_t k = 0; k < image::kEntryCount; ++k) {
    const size_t field = image::kEntrySize * k + kOffset;
    if (le32(bytes, field) >= at)
      put_le32(gapped, field, le32(bytes, field) + static_cast<uint32_t>(length));
  }
  return gapped;
}

class StreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    parts_.write("uImage", std::string(90000, 'k') + std::string(30000, 'K'));
    parts_.write("rootfs.ubi", std::string(200000, 'f') + std::string(77777, 'F'));
    parts_.write("tool", "#!/bin/sh\necho tool\n");
    // Newer than the camera's 4.2.2.36, so an image carrying it installs it.
    parts_.write("u-boot.bin", std::string(100000, 'b') + std::string(3333, 'B'));
    image_ = make_image({});
  }

  // `extra` goes to mkupfw after the three entries: signing, or more entries.
  std::string make_image(const std::vector<std::string>& extra) {
    std::vector<std::string> args = {
        "-o", parts_.file("fw.bin"),
        "-e", "1:ker:4.2.2.11:" + parts_.file("uImage") + ":2022/5/6",
        "-e", "2:fs:40.7.0.81:" + parts_.file("rootfs.ubi") + ":2022/5/6:0:1",
        "-e", "3:cmd:0.1.0.3:" + parts_.file("tool") + ":2022/5/6"};
    args.insert(args.end(), extra.begin(), extra.end());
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
  // The same without the traces and the progress file, which differ from run
  // to run.
  static std::map<std::string, std::string> installed(const TempDir& root) {
    std::map<std::string, std::string> all = files(root);
    for (const char* trace : {"flash.log", "shell.log", "tmp/upfw/progress"}) all.erase(trace);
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
    const auto got = installed(root);
    EXPECT_TRUE(installed(from_file) == got);
    for (const auto& [name, bytes] : got)
      EXPECT_EQ(bytes.find(image_.substr(0, 4096)), std::string::npos) << name;
  }
}

TEST_F(StreamTest, PayloadsAfterGapsInstallWhatTheFileWithoutGapsInstalls) {
  // Given filler before the kernel (more than a dropped chunk), before the
  // file system (more than the stream's buffer) and before the tool's
  // payload, the gaps are read past: the same partitions, records and
  // switch as the image without them.
  TempDir from_file;
  testing_support::make_camera(from_file, {"--codec", "codec_internal"});
  parts_.write("file.bin", image_);
  const ProgramResult by_path = testing_support::run_program(
      UPDATE_SIM_BINARY, {"-u", "./file.bin"}, from_file.path(), parts_.path());
  ASSERT_EQ(by_path.status, 0) << by_path.err;

  TempDir root;
  testing_support::make_camera(root, {"--codec", "codec_internal"});
  const std::string bootcmd = variable(testing_support::printed_environment(root), "bootcmd");
  const ProgramResult streamed =
      stream(root, with_gap(with_gap(with_gap(image_, 3, 5), 2, 131075), 1, 4097));
  ASSERT_EQ(streamed.status, 0) << streamed.err;
  EXPECT_EQ(streamed.err, "update success!\n");
  EXPECT_NE(variable(testing_support::printed_environment(root), "bootcmd"), bootcmd);
  EXPECT_TRUE(installed(from_file) == installed(root));
}

struct BadStream {
  const char* case_name;
  std::function<std::string(const std::string&)> damage;  // of the image's bytes
  std::string options = "";
  std::string tail = "";     // shell words after the bytes are sent
  bool boot_loader = false;  // damage the image with a newer boot loader in front
  int status;
  const char* err_tail;
  bool flash_touched;      // the inactive slot may hold a part
  const char* unrecorded;  // the row under way, whose record must stay
};

void PrintTo(const BadStream& c, std::ostream* os) { *os << c.case_name; }

class BadStreamTest : public StreamTest, public ::testing::WithParamInterface<BadStream> {};

TEST_P(BadStreamTest, FailsWithItsCodeAndSwitchesNothing) {
  const BadStream& c = GetParam();
  TempDir root;
  testing_support::make_camera(root, {"--codec", "codec_internal"});
  const std::string before = testing_support::printed_environment(root);
  const std::string boot_loader = root.read("dev/mtd0");
  const std::string running_kernel = root.read("dev/mtd3");
  const std::string running_fs = root.read("dev/mtd5");
  const std::string image =
      c.boot_loader
          ? make_image({"-e", "0:bld:4.2.2.37:" + parts_.file("u-boot.bin") + ":2022/5/6"})
          : image_;

  const ProgramResult result = stream(root, c.damage(image), c.options, 0, c.tail);

  EXPECT_EQ(result.status, c.status) << result.err;
  // The boot loader's row was planned and reached, not only dropped on the
  // way to the kernel's.
  if (c.boot_loader) {
    EXPECT_NE(result.out.find("Update uboot partition:\n"), std::string::npos) << result.out;
  }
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
  EXPECT_TRUE(root.read("dev/mtd0") == boot_loader);
  EXPECT_TRUE(root.read("dev/mtd3") == running_kernel);
  EXPECT_TRUE(root.read("dev/mtd5") == running_fs);
  // The gate may store the chip information; the other slot is untouched
  // when the stream failed before its first payload.
  const std::string trace = root.exists("flash.log") ? root.read("flash.log") : "";
  EXPECT_EQ(trace.find("/dev/mtd0"), std::string::npos) << trace;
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
        BadStream{.case_name = "EndsOneByteShortOfTheHeader",
                  .damage = [](const std::string& b) { return cut(b, image::kHeaderSize - 1); },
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
        // A boot loader is held whole and checked before mtd0 is erased.
        BadStream{.case_name = "CorruptBootLoaderByte",
                  .damage =
                      [](const std::string& b) {
                        std::string d = b;
                        d[le32(b, kOffset) + 4321] ^= 0x08;
                        return d;
                      },
                  .boot_loader = true,
                  .status = 232,
                  .err_tail = "check_img_crc bld failed\nupdate stream corrupted!\n",
                  .flash_touched = false,
                  .unrecorded = "uboot"},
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

TEST_F(StreamTest, TooFewGoodBlocksIsTheFlashsRefusalAsForTheFile) {
  // Given a file-system partition whose good blocks cannot hold the payload,
  // the stream is refused before any erase of the slot with the flash's code
  // and text, as the same image from a file is: not a corrupted stream to
  // download again.
  const std::vector<std::string> camera = {"--codec", "codec_internal", "--bad",
                                           "fs2:0,1,2,3,4,5,6,7,8,9,10,11,12,13"};
  TempDir from_file;
  testing_support::make_camera(from_file, camera);
  parts_.write("file.bin", image_);
  const ProgramResult file = testing_support::run_program(UPDATE_SIM_BINARY, {"-u", "./file.bin"},
                                                          from_file.path(), parts_.path());
  TempDir root;
  testing_support::make_camera(root, camera);
  const std::string before = testing_support::printed_environment(root);
  const std::string spare_kernel = root.read("dev/mtd4");
  const std::string spare_fs = root.read("dev/mtd6");

  const ProgramResult streamed = stream(root, image_);
  EXPECT_EQ(streamed.status, 11) << streamed.err;
  EXPECT_EQ(file.status, 11) << file.err;
  const std::string tail =
      "/dev/mtd6 has 2 good blocks of 131072 bytes, too few for 278528 bytes\n"
      "Data was only partially written due to error\n";
  EXPECT_NE(streamed.err.find(tail), std::string::npos) << streamed.err;
  EXPECT_EQ(streamed.err, file.err);
  EXPECT_EQ(root.read("mnt/nand/upfw.log"), from_file.read("mnt/nand/upfw.log"));
  // Only the gate's store of the chip information, in the environment
  // copies, may come before the refusal.
  for (const TempDir* camera_root : {&root, &from_file}) {
    const std::string trace =
        camera_root->exists("flash.log") ? camera_root->read("flash.log") : "";
    std::istringstream lines(trace);
    for (std::string line; std::getline(lines, line);)
      EXPECT_TRUE(line.find(" /dev/mtd1 ") != std::string::npos ||
                  line.find(" /dev/mtd2 ") != std::string::npos)
          << trace;
  }
  EXPECT_TRUE(root.read("dev/mtd4") == spare_kernel);
  EXPECT_TRUE(root.read("dev/mtd6") == spare_fs);
  const std::string after = testing_support::printed_environment(root);
  for (const char* name : {"bootargs", "bootcmd", "ker2", "fs2"})
    EXPECT_EQ(variable(after, name), variable(before, name)) << name;
}

// The stall contract on a real pipe given as the tool's standard input:
// what arrived is handed out, the stream waits out its timeout once and
// ends with its own code, and it takes nothing that comes later.
TEST(ImageStreamTest, SilenceLongerThanTheTimeoutEndsTheStreamOnce) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  TempDir root;
  platform::StringStream out;
  platform::StringStream err;
  platform::sim::SimPlatform sim(root.path(), out, err);
  const int saved = ::dup(0);
  ASSERT_GE(saved, 0);
  ASSERT_EQ(::dup2(ends[0], 0), 0);
  const int input = sim.standard_input();
  ::dup2(saved, 0);
  ::close(saved);
  ::close(ends[0]);
  ASSERT_GE(input, 0);
  platform::FileHandle owned(sim, input);

  std::string sent(5000, '\0');
  for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>(i * 7 + i / 251);
  ASSERT_EQ(::write(ends[1], sent.data(), sent.size()), static_cast<ssize_t>(sent.size()));

  update::ImageStream stream(sim, input, 1);  // the shortest the tool accepts
  std::string got(3 * sent.size(), '\0');
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(stream.read(reinterpret_cast<uint8_t*>(got.data()), got.size()), sent.size());
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(stream.failure(), update::code(update::InstallFailure::kStreamStalled));
  EXPECT_TRUE(got.substr(0, sent.size()) == sent);
  EXPECT_EQ(stream.position(), sent.size());
  EXPECT_EQ(err.text(), "Image stream sent nothing for 1 s!\n");
  // The whole timeout, and not a second one.
  EXPECT_GE(waited, std::chrono::milliseconds(1000));
  EXPECT_LT(waited, std::chrono::milliseconds(2000));

  // Bytes sent after the stall stay in the pipe.
  ASSERT_EQ(::write(ends[1], "late", 4), 4);
  ::close(ends[1]);
  EXPECT_EQ(stream.read(reinterpret_cast<uint8_t*>(got.data()), 1), 0u);
  EXPECT_EQ(stream.skip(4, nullptr), 0u);
  EXPECT_EQ(stream.failure(), update::code(update::InstallFailure::kStreamStalled));
  char left[8] = {};
  EXPECT_EQ(::read(input, left, sizeof left), 4);
  EXPECT_EQ(std::string(left, 4), "late");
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
