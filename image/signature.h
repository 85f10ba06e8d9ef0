// Signed images: a block in the header's reserved area that binds every
// entry, a security version and a SHA-256 digest of every payload to one
// Ed25519 signature, and the keys a camera trusts.
//
// Header bytes (integers little-endian):
//   560   8  magic "UPFWSIG1"
//   568   4  security version
//   572   4  zero
//   576   8  key id: the first 8 bytes of SHA-256 over the raw public key
//   584 224  SHA-256 of each entry's payload (entry k at 584 + 32 k; zero
//            for an entry without a payload)
//   808  64  Ed25519 signature over header bytes 0 to 807
//   872 1176 zero
// Readers that know nothing of the block ignore the reserved area, so a
// signed image installs on any camera.
#pragma once

#include <sodium.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "image/image.h"

namespace image {

inline constexpr size_t kSignatureBlockAt = 560;
inline constexpr size_t kSignedLength = 808;  // header bytes the signature covers
inline constexpr size_t kDigestSize = 32;
inline constexpr size_t kKeyIdSize = 8;
inline constexpr size_t kPublicKeySize = 32;
inline constexpr size_t kSignatureSize = 64;
inline constexpr size_t kSeedSize = 32;

using Digest = std::array<uint8_t, kDigestSize>;
using KeyId = std::array<uint8_t, kKeyIdSize>;
using PublicKey = std::array<uint8_t, kPublicKeySize>;
using Signature = std::array<uint8_t, kSignatureSize>;
using Seed = std::array<uint8_t, kSeedSize>;  // an Ed25519 private key

struct SignatureBlock {
  uint32_t security_version = 0;
  KeyId key_id = {};
  std::array<Digest, kEntryCount> digests = {};
  Signature signature = {};
};

// Whether the header carries the block's magic; when it does, *block is
// filled from the header (nothing else is checked).
bool decode_signature_block(const uint8_t (&header)[kHeaderSize], SignatureBlock* block);
// Writes the block and the zeros around it into the reserved area; the
// entries stay as they are.
void encode_signature_block(const SignatureBlock& block, uint8_t (&header)[kHeaderSize]);

// The key id printed as 16 hexadecimal digits, in byte order.
unsigned long long key_id_number(const KeyId& id);
KeyId key_id_of(const PublicKey& key);

// Whether `signature` is a valid Ed25519 signature by `key` over the first
// kSignedLength bytes of `header`.
bool signature_valid(const uint8_t (&header)[kHeaderSize], const Signature& signature,
                     const PublicKey& key);
// Signs the first kSignedLength bytes of `header` (for the build machine).
Signature sign_header(const uint8_t (&header)[kHeaderSize], const Seed& seed);
PublicKey public_key_of(const Seed& seed);

// What a camera makes of an image's signature, in the order the checks run.
enum class SignatureVerdict : int {
  kValid = 0,
  kUnsigned = 1,      // no block in the header
  kUntrustedKey = 2,  // the key id names no key of the keyring
  kInvalid = 3,       // the signature does not verify with that key
  kBelowFloor = 4,    // signed, but older than the camera accepts
};
// Judges the header against the trusted keys and the lowest security
// version accepted; *block is filled whenever the header has one. The
// payload digests are not read here: they are checked against the payloads.
SignatureVerdict judge_signature(const uint8_t (&header)[kHeaderSize],
                                 const std::vector<PublicKey>& keyring, uint32_t floor,
                                 SignatureBlock* block);
// The refusal's text for a verdict other than kValid, ending in a line end
// ("image is not signed!\n", ...).
std::string signature_refusal(SignatureVerdict verdict, const SignatureBlock& block,
                              uint32_t floor);

// SHA-256 over data handed in pieces.
class Sha256 {
 public:
  Sha256();
  void update(const uint8_t* data, size_t size);
  Digest finish();

 private:
  crypto_hash_sha256_state state_;
};

// The public keys of PEM text as `openssl pkey -pubout` writes Ed25519 keys
// ("-----BEGIN PUBLIC KEY-----", base64 of the 12-byte DER prefix and the
// raw key). False, with *error saying why, when a block is damaged, holds
// another kind of key, or when there is no key at all (*keys is then left
// as it was).
bool parse_public_keys(const std::string& pem, std::vector<PublicKey>* keys, std::string* error);
// The private key of PEM text as `openssl genpkey -algorithm ed25519` writes
// it ("-----BEGIN PRIVATE KEY-----", the 16-byte DER prefix and the seed).
bool parse_private_key(const std::string& pem, Seed* seed, std::string* error);
// PEM text of a public key, as `openssl pkey -pubout` writes it.
std::string public_key_pem(const PublicKey& key);

}  // namespace image
