// The keys a camera trusts and the oldest security version it takes, from
// its root file system. A camera without a keyring takes unsigned images.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "image/signature.h"
#include "platform/platform.h"

namespace image {

inline constexpr const char* kTrustDirectory = "/etc/update";
inline constexpr const char* kKeyringPath = "/etc/update/trusted-keys.pem";
inline constexpr const char* kSecurityVersionPath = "/etc/update/security-version";

struct Trust {
  bool required = false;  // a keyring exists: only signed images are taken
  std::vector<PublicKey> keys;
  uint32_t floor = 0;
  // Why a keyring that exists cannot be used, a line naming the file; every
  // installation is then refused. Empty when the keyring is usable.
  std::string problem;
};

// A security version as it is written to mkupfw and into the camera's floor
// file alike: decimal digits only (no sign, no 0x, no octal), at most
// 4294967295, with blanks and line ends around them.
bool parse_security_version(std::string_view text, uint32_t* version);

// Reads both files once. Only names that are not there at all (lstat finds
// nothing) mean "no keyring" and "floor 0"; a link to nothing, a FIFO or a
// directory at /etc/update, the keyring or the floor file is a problem. A keyring that cannot be
// read, parsed or holds no key, or a floor file that is not one decimal number, leaves `problem`
// set.
Trust load_trust(platform::Platform& p);

}  // namespace image
