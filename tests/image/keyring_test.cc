// The camera's keyring and security floor, read from a simulated root.
#include "image/keyring.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>
#include <string>

#include "platform/sim/sim_platform.h"
#include "tests/support/sim_camera.h"
#include "tests/support/test_keys.h"

namespace {

using testing_support::kReleaseKey;

struct TrustCase {
  const char* name;
  std::optional<std::string> keyring = std::nullopt;  // none: no file
  std::optional<std::string> floor = std::nullopt;
  bool keyring_is_directory = false;
  bool required;
  size_t keys = 0;
  uint32_t floor_value = 0;
  std::string problem = "";
};

class TrustTest : public ::testing::TestWithParam<TrustCase> {};

TEST_P(TrustTest, ReadsTheKeyringAndTheFloorOrSaysWhy) {
  const TrustCase& c = GetParam();
  testing_support::TempDir root;
  if (c.keyring) root.write("etc/update/trusted-keys.pem", *c.keyring);
  if (c.floor) root.write("etc/update/security-version", *c.floor);
  if (c.keyring_is_directory) {
    root.write("etc/update/keep", "");
    ASSERT_EQ(mkdir(root.file("etc/update/trusted-keys.pem").c_str(), 0755), 0);
  }
  platform::StringStream out, err;
  platform::sim::SimPlatform sim(root.path(), out, err);

  const image::Trust trust = image::load_trust(sim);
  EXPECT_EQ(trust.required, c.required);
  EXPECT_EQ(trust.keys.size(), c.keys);
  EXPECT_EQ(trust.floor, c.floor_value);
  EXPECT_EQ(trust.problem, c.problem);
  EXPECT_EQ(err.text(), "");
}

const std::string kTwoKeys = std::string(kReleaseKey.public_pem) + kReleaseKey.public_pem;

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
        TrustCase{.name = "KeyringIsADirectory",
                  .keyring_is_directory = true,
                  .required = true,
                  .problem = "/etc/update/trusted-keys.pem: not a regular file\n"},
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
