// A camera with a keyring takes only what its vendor signed: refused images
// touch nothing, a signed image installs and unpacks, and payload bytes that
// are not the signed ones (with a forged CRC-32, even changed in the file
// during the run) are never recorded, switched to, or written to the boot
// loader.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cli/run.h"
#include "image/crc32.h"
#include "image/signature.h"
#include "platform/sim/sim_platform.h"
#include "tests/support/sim_camera.h"
#include "tests/support/test_keys.h"
#include "tests/update/update_test_support.h"

namespace {

using testing_support::kOtherKey;
using testing_support::kReleaseKey;
using testing_support::TempDir;
using update_testing::Component;
using update_testing::payload_bytes;

constexpr size_t kKerAt = 2048;  // the kernel payload follows the header

// Reads the four bytes at `at` as a little-endian word, building it from the last byte down: bytes
// 00 08 00 00 give 0x800, which is 2048. Nothing checks bounds, so `at + 4` must lie within
// `bytes`.
uint32_t le32(const std::string& bytes, size_t at) {
  uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = value << 8 | static_cast<uint8_t>(bytes[at + i]);
  return value;
}

// Changes `length` bytes at `at` and then four bytes behind them, chosen so
// that the CRC-32 of `payload` is what it was: CRC-32 is affine over GF(2),
// so the four bytes solve 32 linear equations.
void forge_keeping_crc(std::string* payload, size_t at, size_t length) {
  // Recomputes the CRC over the whole payload on each call, so it sees every byte flipped in place
  // since the previous call.
  const auto crc_of = [&] {
    return image::crc32(0, reinterpret_cast<const uint8_t*>(payload->data()), payload->size());
  };
  // This is taken before any change: the value the forged payload must end with.
  const uint32_t wanted = crc_of();
  // XOR with 0x5A changes every byte of the range, so the forged bytes always differ from the
  // signed ones.
  for (size_t i = 0; i < length; ++i) (*payload)[at + i] ^= 0x5A;
  // The four correcting bytes sit right after the changed range, so `at + length + 4` must not
  // pass the payload's end. For the kernel call (100, 16) they are bytes 116 to 119.
  const size_t window = at + length;
  const uint32_t base = crc_of();
  // columns[b] is how flipping window bit b changes the CRC. Because CRC-32 is affine, that change
  // is the same whatever the other bytes hold, and flipping a set of bits changes the CRC by the
  // XOR of their columns.
  uint32_t columns[32];
  for (int bit = 0; bit < 32; ++bit) {
    (*payload)[window + bit / 8] ^= static_cast<char>(1 << (bit % 8));
    // The bit is flipped back on the next line, so each column is measured against the same base.
    columns[bit] = crc_of() ^ base;
    (*payload)[window + bit / 8] ^= static_cast<char>(1 << (bit % 8));
  }
  // Gaussian elimination: find bits whose columns sum to base ^ wanted.
  uint32_t target = base ^ wanted;
  uint32_t chosen[32] = {};  // which window bits make up each reduced column
  // This starts as the identity: before elimination, reduced column c is just window bit c.
  for (int bit = 0; bit < 32; ++bit) chosen[bit] = 1u << bit;
  // This is Gauss-Jordan elimination over GF(2). After a row is handled, only column `row` has
  // that bit set, so at the end column r is exactly 1 << r and chosen[r] names the window bits
  // whose flips change the CRC by that single bit.
  for (int row = 0; row < 32; ++row) {
    int pivot = -1;
    for (int c = row; c < 32 && pivot < 0; ++c)
      if (columns[c] >> row & 1) pivot = c;
    // Finding no column with bit `row` means the 32 columns are not independent, so a solution is
    // not guaranteed. The ASSERT then fails and returns from this helper only.
    ASSERT_GE(pivot, 0);
    // Both arrays are swapped together so that chosen keeps naming the bits behind each moved
    // column.
    std::swap(columns[row], columns[pivot]);
    std::swap(chosen[row], chosen[pivot]);
    for (int c = 0; c < 32; ++c) {
      if (c != row && (columns[c] >> row & 1)) {
        columns[c] ^= columns[row];
        chosen[c] ^= chosen[row];
      }
    }
  }
  // Target bit r needs reduced column r, so XOR-ing the chosen sets of the target's set bits gives
  // the window bits to flip. For a target of 0b101, flips is chosen[0] ^ chosen[2].
  uint32_t flips = 0;
  for (int row = 0; row < 32; ++row)
    if (target >> row & 1) flips ^= chosen[row];
  for (int bit = 0; bit < 32; ++bit)
    if (flips >> bit & 1) (*payload)[window + bit / 8] ^= static_cast<char>(1 << (bit % 8));
  ASSERT_EQ(crc_of(), wanted);
}

// These are the entries every image here carries, at indexes 1 to 3. Without a boot loader,
// components()[2] is the tool, and its header entry is the fourth 80-byte one, at 3 * 80.
std::vector<Component> components(bool newer_boot_loader = false) {
  std::vector<Component> parts = {{1, "ker", "4.2.2.11", payload_bytes(40000, 3)},
                                  {2, "fs", "40.7.0.81", payload_bytes(90000, 4)},
                                  {3, "cmd", "0.1.0.2", payload_bytes(3000, 5)}};
  // The boot loader is put in front with index 0, so its entry's offset and size are the header's
  // first two words, which the boot loader test reads at 0 and 4.
  if (newer_boot_loader)
    parts.insert(parts.begin(), {0, "bld", "4.2.2.37", payload_bytes(9000, 6)});
  return parts;
}

// Each test has a camera root behind root_box_ and a separate work_ directory for keys, the
// keyring and the stream file. work_ outlives any fresh_camera call.
class SignedImageTest : public ::testing::Test {
 protected:
  // Another camera in a new root, as make_camera makes it.
  void fresh_camera(const std::string& keyring) {
    // Replacing the pointer releases the previous root; work_ keeps its files, and make_camera
    // rewrites them.
    root_box_ = std::make_unique<TempDir>();
    make_camera(keyring);
  }

  // A camera whose keyring holds `keyring` (none: no keyring), floor 2.
  void make_camera(const std::string& keyring) {
    std::vector<std::string> args;
    // An empty keyring gives a camera with no keyring and no floor. Any other text, even one
    // holding no key, is installed as the keyring with floor 2.
    if (!keyring.empty()) {
      work_.write("keyring.pem", keyring);
      args = {"--keyring", work_.file("keyring.pem"), "--security-version", "2"};
    }
    // make_small_camera answers with its error text, which is empty on success.
    ASSERT_EQ(update_testing::make_small_camera(root(), args), "");
    work_.write("release.pem", kReleaseKey.private_pem);
    work_.write("other.pem", kOtherKey.private_pem);
    work_.write("release.pub", kReleaseKey.public_pem);
    // These are the two environment copies as made, so the refusal test can check that they were
    // not rewritten.
    env1_ = root().read("dev/mtd1");
    env2_ = root().read("dev/mtd2");
  }

  // The image at the default path, made with mkupfw and `signing` arguments.
  void make_image(const std::vector<std::string>& signing, bool newer_boot_loader = false) {
    std::vector<std::string> extra;
    // Arguments containing a dot are taken as file names in work_ (release.pem, release.pub); the
    // others, such as "--sign" and "2", pass through unchanged.
    for (const std::string& arg : signing)
      extra.push_back(arg.find('.') != std::string::npos ? work_.file(arg) : arg);
    ASSERT_EQ(update_testing::make_image(work_, image_path(), components(newer_boot_loader), extra),
              "");
  }
  std::string image_path() { return root().file("dev/shm/updateFM.bin"); }

  testing_support::ProgramResult update(const std::vector<std::string>& args) {
    return testing_support::run_update_sim(root(), args);
  }

  std::map<std::string, std::string> environment() {
    std::map<std::string, std::string> variables;
    for (const std::string& line :
         update_testing::lines_of(testing_support::printed_environment(root()))) {
      const size_t equals = line.find('=');
      // Lines without '=' are skipped; the value is everything after the first '='.
      if (equals != std::string::npos) variables[line.substr(0, equals)] = line.substr(equals + 1);
    }
    return variables;
  }

  std::string log_text() {
    const std::string log = root().read("mnt/nand/upfw.log");
    // The log holds two NUL-terminated texts, the second starting at byte 256. The result joins
    // them with '|', for example "-20\n|image is not signed!\n".
    return std::string(log.c_str()) + "|" + std::string(log.c_str() + 256);
  }

  TempDir& root() { return *root_box_; }
  // The pointer is initialized here so that root() is usable before any test calls fresh_camera.
  std::unique_ptr<TempDir> root_box_ = std::make_unique<TempDir>();
  TempDir work_;
  std::string env1_, env2_;
};

// The defaults describe a camera and image that would be accepted: the release key on the ring,
// and the image signed with it at version 2, the floor. Each case changes one thing, and `reason`
// is the whole expected standard error.
struct RefusalCase {
  const char* name;
  std::string keyring = kReleaseKey.public_pem;
  std::vector<std::string> signing = {"--sign", "release.pem", "--security-version", "2"};
  // A null damage leaves the image's bytes as mkupfw wrote them.
  std::function<void(std::string&)> damage = nullptr;
  std::string reason;
};

class SignedImageRefusalTest : public SignedImageTest,
                               public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(SignedImageRefusalTest, NothingIsTouchedAndTheReasonIsLogged) {
  const RefusalCase& c = GetParam();
  // Installing and unpacking must refuse alike. Each run gets a fresh camera and image, so the
  // first run cannot affect the second.
  for (const char* option : {"-u", "-a"}) {
    SCOPED_TRACE(option);
    fresh_camera(c.keyring);
    make_image(c.signing);
    if (c.damage) {
      std::string bytes = root().read("dev/shm/updateFM.bin");
      c.damage(bytes);
      root().write("dev/shm/updateFM.bin", bytes);
    }

    auto result = update({option});
    // 236 equals the log's -20 taken modulo 256.
    EXPECT_EQ(result.status, 236);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, c.reason);
    EXPECT_EQ(log_text(), "-20\n|" + c.reason);
    // A missing flash.log means no flash operation ran at all.
    EXPECT_FALSE(root().exists("flash.log"));
    EXPECT_FALSE(root().exists("dev/shm/update"));
    // No gate ran: no chip information was stored either.
    EXPECT_EQ(root().read("dev/mtd1"), env1_);
    EXPECT_EQ(root().read("dev/mtd2"), env2_);
  }
}

// The other key comes first, so the release key is found only if keys after the first one are
// tried.
const std::string kTwoKeys = std::string(kOtherKey.public_pem) + kReleaseKey.public_pem;

INSTANTIATE_TEST_SUITE_P(
    Refusals, SignedImageRefusalTest,
    ::testing::Values(
        RefusalCase{.name = "Unsigned", .signing = {}, .reason = "image is not signed!\n"},
        RefusalCase{.name = "UnknownKey",
                    .signing = {"--sign", "other.pem", "--security-version", "2"},
                    .reason = "image key 43e5b9c885fad12d is not trusted!\n"},
        RefusalCase{.name = "ForgedKeyId",
                    // The release key's id over another key's signature.
                    .signing = {"--key-id-of", "release.pub", "--security-version", "2"},
                    .damage =
                        [](std::string& bytes) {
                          // Signs the header as written with the other key's seed and puts that
                          // signature over the 64 bytes at 808. The header then names the release
                          // key's id but carries a signature only the other key makes.
                          image::Seed seed;
                          std::string error;
                          image::parse_private_key(kOtherKey.private_pem, &seed, &error);
                          uint8_t header[image::kHeaderSize];
                          std::memcpy(header, bytes.data(), sizeof header);
                          const image::Signature signature = image::sign_header(header, seed);
                          bytes.replace(808, 64, reinterpret_cast<const char*>(signature.data()),
                                        64);
                        },
                    .reason = "image signature invalid!\n"},
        RefusalCase{.name = "DamagedSignature",
                    .damage = [](std::string& bytes) { bytes[840] ^= 1; },
                    .reason = "image signature invalid!\n"},
        RefusalCase{.name = "EntryChangedAfterSigning",
                    .damage = [](std::string& bytes) { bytes[80 + 8] ^= 1; },  // ker's version
                    .reason = "image signature invalid!\n"},
        RefusalCase{.name = "DigestChangedAfterSigning",
                    .damage = [](std::string& bytes) { bytes[584 + 32 + 5] ^= 1; },
                    .reason = "image signature invalid!\n"},
        RefusalCase{.name = "BelowTheFloor",
                    .signing = {"--sign", "release.pem", "--security-version", "1"},
                    .reason = "image security version 1 is below 2!\n"},
        RefusalCase{.name = "KeyringWithoutKeys",
                    .keyring = "# keys go here\n",
                    .reason = "/etc/update/trusted-keys.pem: no public key\n"},
        RefusalCase{.name = "SecondKeyOfTheRingButDamaged",
                    .keyring = kTwoKeys,
                    .damage = [](std::string& bytes) { bytes[870] ^= 0x80; },
                    .reason = "image signature invalid!\n"}),
    [](const auto& info) { return info.param.name; });

TEST_F(SignedImageTest, SignedImageInstallsAndUnpacksWithAnyKeyOfTheRing) {
  make_camera(kTwoKeys);
  // Version 3 is above the camera's floor of 2, and the signing key is the ring's second.
  make_image({"--sign", "release.pem", "--security-version", "3"});
  // -a unpacks only the tool: the file holds the padded cmd payload, and the temporary update.new
  // must be gone.
  auto unpacked = update({"-a"});
  ASSERT_EQ(unpacked.status, 0) << unpacked.err;
  EXPECT_EQ(root().read("dev/shm/update"), update_testing::padded(components()[2].payload));
  EXPECT_FALSE(root().exists("dev/shm/update.new"));

  auto installed = update({"-u"});
  ASSERT_EQ(installed.status, 0) << installed.err;
  auto env = environment();
  EXPECT_NE(env["bootcmd"].find("ker2"), std::string::npos);
  EXPECT_NE(env["ker2"].find("ver:0x0402020b"), std::string::npos);
}

TEST_F(SignedImageTest, WithoutAKeyringASignedImageIsLikeAnyOther) {
  make_camera("");
  make_image({"--sign", "release.pem"});
  auto installed = update({"-u"});
  ASSERT_EQ(installed.status, 0) << installed.err;
  // These are the spare slots after the signed install. The same components unsigned, on a fresh
  // camera, must leave identical bytes.
  const std::string signed_flash = root().read("dev/mtd4") + root().read("dev/mtd6");

  fresh_camera("");
  make_image({});
  ASSERT_EQ(update({"-u"}).status, 0);
  EXPECT_EQ(root().read("dev/mtd4") + root().read("dev/mtd6"), signed_flash);
}

// The forged payloads below, from the file at the default path and from a
// pipe into -u - (the stream's own code: its bytes are not the judged ones).
struct ForgedCase {
  // `streamed` selects the pipe. The kernel_* fields serve the kernel test and the boot_loader_*
  // fields the boot loader test; errors are matched as substrings.
  const char* name;
  bool streamed;
  int kernel_status;
  std::string kernel_err;
  std::string kernel_log;
  int boot_loader_status;
  std::string boot_loader_err;
};

class ForgedPayloadTest : public SignedImageTest, public ::testing::WithParamInterface<ForgedCase> {
 protected:
  testing_support::ProgramResult install(const std::string& bytes) {
    if (!GetParam().streamed) {
      root().write("dev/shm/updateFM.bin", bytes);
      return update({"-u"});
    }
    // Removing the image file leaves the stream as the only source. stream.bin is written in work_
    // and named by a relative path in the shell command.
    std::filesystem::remove(root().file("dev/shm/updateFM.bin"));
    work_.write("stream.bin", bytes);
    return testing_support::run_host_program(
        "/bin/sh",
        {"-c", "cat stream.bin | " + testing_support::target_command(UPDATE_SIM_BINARY) + " -u -"},
        root().path(), work_.path());
  }
};

TEST_P(ForgedPayloadTest, ForgedKernelBytesAreNeverRecordedNorSwitchedTo) {
  // The CRC-32 still matches, so verification passes; the digest does not.
  make_camera(kReleaseKey.public_pem);
  make_image({"--sign", "release.pem", "--security-version", "2"});
  std::string bytes = root().read("dev/shm/updateFM.bin");
  // This is entry 1's size field: the 40000-byte kernel payload occupies 40960 bytes from 2048.
  ASSERT_EQ(le32(bytes, 80 + 4), 40960u);  // ker's padded size
  std::string ker = bytes.substr(kKerAt, 40960);
  // Changes bytes 100 to 115 and corrects 116 to 119, keeping the payload's CRC but not its
  // digest.
  forge_keeping_crc(&ker, 100, 16);
  bytes.replace(kKerAt, ker.size(), ker);
  const auto before = environment();

  auto result = install(bytes);
  EXPECT_EQ(result.status, GetParam().kernel_status);
  EXPECT_NE(result.err.find(GetParam().kernel_err), std::string::npos) << result.err;
  EXPECT_EQ(log_text(), GetParam().kernel_log);
  auto after = environment();
  // Written and refused: the record says its bytes are gone.
  EXPECT_EQ(after["ker2"], testing_support::incomplete_record(before.at("ker2")));
  EXPECT_EQ(after["bootcmd"], before.at("bootcmd"));
  EXPECT_EQ(after["bootargs"], before.at("bootargs"));
}

TEST_P(ForgedPayloadTest, ForgedBootLoaderIsRefusedBeforeItsPartitionIsErased) {
  make_camera(kReleaseKey.public_pem);
  make_image({"--sign", "release.pem", "--security-version", "2"}, /*newer_boot_loader=*/true);
  std::string bytes = root().read("dev/shm/updateFM.bin");
  // The boot loader's entry is the header's first, with its payload offset at 0 and its size at 4.
  const size_t at = le32(bytes, 0);
  std::string bld = bytes.substr(at, le32(bytes, 4));
  // Changes bytes 10 to 17 and corrects 18 to 21.
  forge_keeping_crc(&bld, 10, 8);
  bytes.replace(at, bld.size(), bld);
  const std::string uboot = root().read("dev/mtd0");
  const auto before = environment();

  auto result = install(bytes);
  EXPECT_EQ(result.status, GetParam().boot_loader_status);
  EXPECT_NE(result.err.find(GetParam().boot_loader_err), std::string::npos) << result.err;
  // The gate may have stored the chip information; no partition was touched.
  const std::string trace = root().exists("flash.log") ? root().read("flash.log") : "";
  EXPECT_EQ(trace.find("/dev/mtd0"), std::string::npos) << trace;
  EXPECT_EQ(trace.find("/dev/mtd4"), std::string::npos) << trace;
  EXPECT_EQ(root().read("dev/mtd0"), uboot);
  auto after = environment();
  for (const char* name : {"uboot", "bootcmd", "bootargs"}) EXPECT_EQ(after[name], before.at(name));
}

INSTANTIATE_TEST_SUITE_P(
    FileAndStream, ForgedPayloadTest,
    ::testing::Values(
        ForgedCase{
            .name = "FromTheFile",
            .streamed = false,
            .kernel_status = 0x13,  // 0x213: the kernel's bytes as written, code 19
            .kernel_err = "check_img_sha256 ker failed\n",
            .kernel_log = "531\n|ErrCode(0x00000213) \n",
            .boot_loader_status = 254,
            .boot_loader_err = "check_img_sha256 bld failed\nVerify update firmware faild!\n"},
        ForgedCase{.name = "FromAStream",
                   .streamed = true,
                   .kernel_status = 232,
                   .kernel_err = "check_img_sha256 ker failed\n",
                   .kernel_log = "-24\n|update stream corrupted!\n",
                   .boot_loader_status = 232,
                   .boot_loader_err = "check_img_sha256 bld failed\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SignedImageTest, ForgedToolIsNotLeftForItsCaller) {
  make_camera(kReleaseKey.public_pem);
  make_image({"--sign", "release.pem", "--security-version", "2"});
  // A tool from an earlier run, which a failed unpack must remove rather than leave for its
  // caller.
  root().write("dev/shm/update", "an older tool");
  std::string bytes = root().read("dev/shm/updateFM.bin");
  // The tool is entry 3, with its offset at 240 and its size at 244.
  const size_t at = le32(bytes, 3 * 80);
  std::string cmd = bytes.substr(at, le32(bytes, 3 * 80 + 4));
  // Changes the tool's first four bytes and corrects bytes 4 to 7.
  forge_keeping_crc(&cmd, 0, 4);
  bytes.replace(at, cmd.size(), cmd);
  root().write("dev/shm/updateFM.bin", bytes);

  auto result = update({"-a"});
  EXPECT_EQ(result.status, 255);
  EXPECT_NE(result.err.find("check_img_sha256 cmd failed\n"), std::string::npos) << result.err;
  EXPECT_FALSE(root().exists("dev/shm/update"));
  EXPECT_FALSE(root().exists("dev/shm/update.new"));
}

TEST_F(SignedImageTest, UnpackingOntoItsOwnImageKeepsIt) {
  // Given the image at the tool's place, -a refuses as it does without a
  // keyring, and the image is still there whole.
  make_camera(kReleaseKey.public_pem);
  make_image({"--sign", "release.pem", "--security-version", "2"});
  const std::string image = root().read("dev/shm/updateFM.bin");
  // The image also sits at the tool's output place, and is then named as -a's image.
  root().write("dev/shm/update", image);

  auto result = update({"-a", "/dev/shm/update"});
  EXPECT_EQ(result.status, 255);
  EXPECT_NE(result.err.find("Image and output are the same file: /dev/shm/update\n"),
            std::string::npos)
      << result.err;
  // EXPECT_TRUE keeps a failure from printing the whole image.
  EXPECT_TRUE(root().read("dev/shm/update") == image);
  EXPECT_FALSE(root().exists("dev/shm/update.new"));
}

TEST_F(SignedImageTest, BytesChangedInTheFileDuringTheRunAreNotInstalled) {
  // Rewritten in place as the kernel is written, CRC-32 forged and the
  // modification time put back: the status change time, which its owner
  // cannot set, tells.
  make_camera(kReleaseKey.public_pem);
  make_image({"--sign", "release.pem", "--security-version", "2"});
  const std::string path = image_path();
  struct stat before_change;
  // Holds the file's times before any change, so they can be put back after the rewrite.
  ASSERT_EQ(::stat(path.c_str(), &before_change), 0);
  const auto before = environment();

  platform::StringStream out, err;
  platform::sim::SimPlatform sim(root().path(), out, err);
  bool changed = false;
  // The update runs in this process on `sim`, so the observer is called at each flash operation.
  // On the first erase of /dev/mtd4, it rewrites the kernel's payload in the image file.
  sim.set_operation_observer([&](platform::sim::OpKind op, const std::string& device) {
    // `changed` makes the rewrite happen once and lets the test confirm that it happened.
    if (changed || op != platform::sim::OpKind::kErase || device != "/dev/mtd4") return;
    changed = true;
    std::string bytes = root().read("dev/shm/updateFM.bin");
    std::string ker = bytes.substr(kKerAt, 40960);
    // Changes bytes 2000 to 2031 of the kernel payload and corrects 2032 to 2035.
    forge_keeping_crc(&ker, 2000, 32);
    const int fd = ::open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    // pwrite writes into the same open file instead of replacing it, so the path keeps its inode
    // and only the bytes change.
    ASSERT_EQ(::pwrite(fd, ker.data(), ker.size(), kKerAt), static_cast<ssize_t>(ker.size()));
    ::close(fd);
    const timespec times[2] = {before_change.st_atim, before_change.st_mtim};
    // Puts back the access and modification times. Setting them still moves the status change time
    // to now.
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  });
  std::string program = "update-sim", option = "-u";
  // The argv entries point into the two strings, which outlive the call; run_update takes mutable
  // char pointers.
  char* argv[] = {program.data(), option.data(), nullptr};
  EXPECT_EQ(cli::run_update(2, argv, sim), 0x10) << err.text();  // 0x210: the kernel's file changed
  EXPECT_TRUE(changed);
  EXPECT_NE(err.text().find("Image file changed during the update!\n"), std::string::npos)
      << err.text();
  auto after = environment();
  // Written and refused: the record says its bytes are gone.
  EXPECT_EQ(after["ker2"], testing_support::incomplete_record(before.at("ker2")));
  EXPECT_EQ(after["bootcmd"], before.at("bootcmd"));
}

// Without a keyring nothing but the file's own protection holds an image to
// what its caller judged: a file another user owns or can write is refused
// before anything is written, for installing and unpacking alike. With one
// the signature decides.
struct OwnershipCase {
  const char* name;
  bool keyring;
  // `mode` is set exactly with chmod before the run. `other_owner` gives the file to uid 1000.
  unsigned mode;
  bool other_owner = false;
  const char* refusal = nullptr;  // the line, or nullptr: taken
};

class ImageOwnershipTest : public SignedImageTest,
                           public ::testing::WithParamInterface<OwnershipCase> {};

TEST_P(ImageOwnershipTest, AnotherUsersImageIsRefusedWithoutAKeyring) {
  const OwnershipCase& c = GetParam();
  // Giving the file to another uid needs root, so those cases are skipped otherwise.
  if (c.other_owner && ::geteuid() != 0) GTEST_SKIP() << "giving a file away needs root";
  for (const char* option : {"-u", "-a"}) {
    SCOPED_TRACE(option);
    // The image is signed either way; only the camera's keyring differs.
    fresh_camera(c.keyring ? kReleaseKey.public_pem : "");
    make_image({"--sign", "release.pem", "--security-version", "2"});
    // chmod is not masked by umask, so 0664 really leaves the file group-writable.
    ASSERT_EQ(::chmod(image_path().c_str(), c.mode), 0);
    if (c.other_owner) {
      ASSERT_EQ(::chown(image_path().c_str(), 1000, 1000), 0);
    }

    auto result = update({option});
    const std::string trace = root().exists("flash.log") ? root().read("flash.log") : "";
    if (c.refusal == nullptr) {
      EXPECT_EQ(result.status, 0) << result.err;
      // An accepted image is checked only for status 0, for both options.
      continue;
    }
    EXPECT_EQ(result.status, 236);
    EXPECT_EQ(result.err, c.refusal);
    EXPECT_EQ(log_text(), std::string("-20\n|") + c.refusal);
    // No erase may appear in the trace: a refusal comes before any partition is erased.
    EXPECT_EQ(trace.find("erase"), std::string::npos) << trace;
    EXPECT_FALSE(root().exists("dev/shm/update"));
  }
}

// Without a keyring, only files their owner alone can write are taken: 0644 and 0400 pass, while
// 0664, 0646 and a 0600 file of uid 1000 are refused. With a keyring, a 0666 file owned by uid
// 1000 is still taken.
INSTANTIATE_TEST_SUITE_P(
    Owners, ImageOwnershipTest,
    ::testing::Values(
        OwnershipCase{.name = "OwnAndOnlyOwnWritable", .keyring = false, .mode = 0644},
        OwnershipCase{.name = "OwnReadOnly", .keyring = false, .mode = 0400},
        OwnershipCase{.name = "GroupWritable",
                      .keyring = false,
                      .mode = 0664,
                      .refusal = "image /dev/shm/updateFM.bin can be written by other users (mode "
                                 "0664): copy it to a file only you can write!\n"},
        OwnershipCase{.name = "WorldWritable",
                      .keyring = false,
                      .mode = 0646,
                      .refusal = "image /dev/shm/updateFM.bin can be written by other users (mode "
                                 "0646): copy it to a file only you can write!\n"},
        OwnershipCase{.name = "AnotherUsers",
                      .keyring = false,
                      .mode = 0600,
                      .other_owner = true,
                      .refusal = "image /dev/shm/updateFM.bin belongs to user 1000: copy it to a "
                                 "file only you can write!\n"},
        OwnershipCase{.name = "AnotherUsersSignedForAKeyring",
                      .keyring = true,
                      .mode = 0666,
                      .other_owner = true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
