// The camera's keyring and security floor, read from a simulated root.
#include "image/keyring.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>

#include "platform/sim/sim_platform.h"
#include "tests/support/sim_camera.h"
#include "tests/support/test_keys.h"

namespace {

using testing_support::kReleaseKey;

// One row of the trust table: the files planted under the simulated root, and what load_trust must
// return for them. A field left at its default expects no keys, a floor of 0 and an empty problem;
// every row sets required explicitly.
struct TrustCase {
  const char* name;
  // nullopt leaves the file out; any string, "" included, is written as the file's contents, so an
  // absent file and an empty one are separate cases.
  std::optional<std::string> keyring = std::nullopt;  // none: no file
  // The same rule applies to the security-version floor file.
  std::optional<std::string> floor = std::nullopt;
  // Plants what is not a plain file, after the files above are written.
  void (*plant)(const testing_support::TempDir& root) = nullptr;
  bool required;
  // The number of public keys load_trust must have parsed, with repeated keys counted.
  size_t keys = 0;
  uint32_t floor_value = 0;
  // The expected problem: the path as seen inside the root, a colon and the reason, ending in a
  // newline.
  std::string problem = "";
};

class TrustTest : public ::testing::TestWithParam<TrustCase> {};

TEST_P(TrustTest, ReadsTheKeyringAndTheFloorOrSaysWhy) {
  const TrustCase& c = GetParam();
  testing_support::TempDir root;
  if (c.keyring) root.write("etc/update/trusted-keys.pem", *c.keyring);
  if (c.floor) root.write("etc/update/security-version", *c.floor);
  // plant runs after the files are written, so it can build links and directories on top of the
  // tree those files made.
  if (c.plant != nullptr) c.plant(root);
  platform::StringStream out, err;
  // The simulated platform sees root.path() as its /, which is why problems name /etc/update and
  // not the temporary path.
  platform::sim::SimPlatform sim(root.path(), out, err);

  const image::Trust trust = image::load_trust(sim);
  EXPECT_EQ(trust.required, c.required);
  EXPECT_EQ(trust.keys.size(), c.keys);
  EXPECT_EQ(trust.floor, c.floor_value);
  EXPECT_EQ(trust.problem, c.problem);
  // Problems must come back only in trust.problem; nothing may be written to the platform's error
  // stream.
  EXPECT_EQ(err.text(), "");
}

// At `name` under the root, a link to `target` (relative to the root), its
// parent directories made.
void link_at(const testing_support::TempDir& root, const char* name, const char* target) {
  // Only the link's own parent directories are made. A target that the case never creates leaves
  // the link dangling.
  std::filesystem::create_directories(std::filesystem::path(root.file(name)).parent_path());
  // ASSERT_EQ returns only from link_at, but it still marks the running test failed.
  ASSERT_EQ(symlink(root.file(target).c_str(), root.file(name).c_str()), 0);
}

void directory_at(const testing_support::TempDir& root, const char* name) {
  // create_directories also makes every missing parent, so a directory can be planted where the
  // keyring or the floor file would be.
  std::filesystem::create_directories(root.file(name));
}

// The same public key twice. The TwoKeysAndAFloor row expects 2 keys, so repeated keys are
// counted, not merged.
const std::string kTwoKeys = std::string(kReleaseKey.public_pem) + kReleaseKey.public_pem;

// With no keyring nothing is required, and even a bad floor is ignored. A keyring that exists in
// any form (empty, a directory, a link to nothing or to a fifo) makes verification required, and
// the problem names the offending path. A bad floor keeps the parsed keys and leaves the floor at
// 0. The floor is a decimal uint32: " 12\n" gives 12, while "0x10", "3a", an empty file and
// 4294967296 (2^32) are refused. Files of 70000 bytes fail as too large.
INSTANTIATE_TEST_SUITE_P(
    Trust, TrustTest,
    ::testing::Values(
        TrustCase{.name = "NoKeyring", .required = false},
        TrustCase{.name = "NoKeyringIgnoresTheFloor", .floor = "x", .required = false},
        TrustCase{.name = "OneKeyNoFloor",
                  .keyring = kReleaseKey.public_pem,
                  .required = true,
                  .keys = 1},
        TrustCase{.name = "TwoKeysAndAFloor",
                  .keyring = kTwoKeys,
                  .floor = " 12\n",
                  .required = true,
                  .keys = 2,
                  .floor_value = 12},
        TrustCase{.name = "EmptyKeyring",
                  .keyring = "",
                  .required = true,
                  .problem = "/etc/update/trusted-keys.pem: no public key\n"},
        TrustCase{
            .name = "KeyringIsADirectory",
            .plant = [](const auto& root) { directory_at(root, "etc/update/trusted-keys.pem"); },
            .required = true,
            .problem = "/etc/update/trusted-keys.pem: not a regular file\n"},
        // Only a name with nothing at all at it means "no keyring": a link
        // into a partition that failed to mount must not open the camera.
        TrustCase{.name = "KeyringDanglingLink",
                  .plant =
                      [](const auto& root) {
                        // cfg/keys.pem is never created, so this link dangles.
                        link_at(root, "etc/update/trusted-keys.pem", "cfg/keys.pem");
                      },
                  .required = true,
                  .problem = "/etc/update/trusted-keys.pem: a link to nothing\n"},
        TrustCase{.name = "KeyringLinkToAFifo",
                  .plant =
                      [](const auto& root) {
                        // The fifo is a real node that the link reaches, so the refusal comes from
                        // its type, not from a missing target.
                        ASSERT_EQ(mkfifo(root.file("fifo").c_str(), 0600), 0);
                        link_at(root, "etc/update/trusted-keys.pem", "fifo");
                      },
                  .required = true,
                  .problem = "/etc/update/trusted-keys.pem: not a regular file\n"},
        TrustCase{.name = "TrustDirectoryDanglingLink",
                  .plant = [](const auto& root) { link_at(root, "etc/update", "cfg/update"); },
                  .required = true,
                  .problem = "/etc/update: a link to nothing\n"},
        TrustCase{.name = "TrustDirectoryIsAFile",
                  .plant = [](const auto& root) { root.write("etc/update", ""); },
                  .required = true,
                  .problem = "/etc/update: not a directory\n"},
        TrustCase{.name = "TrustDirectoryWithoutKeyring",
                  .plant = [](const auto& root) { directory_at(root, "etc/update"); },
                  .required = false},
        TrustCase{.name = "TrustDirectoryLinkedWithoutKeyring",
                  .plant =
                      [](const auto& root) {
                        // The target exists here, so the link resolves to an empty directory and
                        // nothing is required.
                        directory_at(root, "cfg/update");
                        link_at(root, "etc/update", "cfg/update");
                      },
                  .required = false},
        TrustCase{
            .name = "FloorDanglingLink",
            .keyring = kReleaseKey.public_pem,
            .plant =
                [](const auto& root) { link_at(root, "etc/update/security-version", "cfg/floor"); },
            .required = true,
            .keys = 1,
            .problem = "/etc/update/security-version: a link to nothing\n"},
        TrustCase{
            .name = "FloorIsADirectory",
            .keyring = kReleaseKey.public_pem,
            .plant = [](const auto& root) { directory_at(root, "etc/update/security-version"); },
            .required = true,
            .keys = 1,
            .problem = "/etc/update/security-version: not a regular file\n"},
        TrustCase{.name = "FloorTooLarge",
                  .keyring = kReleaseKey.public_pem,
                  .floor = std::string(70000, '1'),
                  .required = true,
                  .keys = 1,
                  .problem = "/etc/update/security-version: File too large\n"},
        // Decimal only, as mkupfw takes it.
        TrustCase{.name = "FloorInHex",
                  .keyring = kReleaseKey.public_pem,
                  .floor = "0x10\n",
                  .required = true,
                  .keys = 1,
                  .problem = "/etc/update/security-version: not a security version\n"},
        TrustCase{.name = "KeyringTooLarge",
                  .keyring = std::string(70000, '#'),
                  .required = true,
                  .problem = "/etc/update/trusted-keys.pem: File too large\n"},
        TrustCase{.name = "FloorNotANumber",
                  .keyring = kReleaseKey.public_pem,
                  .floor = "3a\n",
                  .required = true,
                  .keys = 1,
                  .problem = "/etc/update/security-version: not a security version\n"},
        TrustCase{.name = "FloorPast32Bits",
                  .keyring = kReleaseKey.public_pem,
                  .floor = "4294967296",
                  .required = true,
                  .keys = 1,
                  .problem = "/etc/update/security-version: not a security version\n"},
        TrustCase{.name = "FloorEmpty",
                  .keyring = kReleaseKey.public_pem,
                  .floor = "",
                  .required = true,
                  .keys = 1,
                  .problem = "/etc/update/security-version: not a security version\n"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
