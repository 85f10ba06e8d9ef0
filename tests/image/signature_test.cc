/*
 * Checks the image signature layer. Ed25519 signing and verifying over the header's first 808
 * bytes are compared with a signature made by openssl. The signature block is checked at its fixed
 * places inside the header: the tag at 560, the version at 568, the key id at 576, a 32-byte
 * digest per entry from 584 and the signature at 808. Incremental SHA-256, the verdicts and
 * refusal texts of judge_signature, and PEM keyring parsing follow, the last two as tables with
 * one named row per case.
 */
#include "image/signature.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/support/test_keys.h"

namespace {

using testing_support::kReleaseKey;

// `openssl pkeyutl -sign -rawin -inkey KEY` over the 808 bytes i * 7 & 0xFF.
constexpr uint8_t kOpensslSignature[64] = {
    0x06, 0x54, 0x2f, 0x16, 0x96, 0x87, 0xd8, 0x22, 0x0b, 0x86, 0x78, 0x1f, 0x52, 0x9d, 0x9c, 0x4c,
    0xfd, 0xee, 0xf5, 0xf3, 0x9c, 0x79, 0x3d, 0x8f, 0x33, 0x1e, 0x25, 0x45, 0xe8, 0xeb, 0x5a, 0x5f,
    0x37, 0x06, 0x4d, 0x7a, 0x50, 0x17, 0x91, 0xb7, 0xf4, 0x9e, 0x98, 0x25, 0xd5, 0x8c, 0xee, 0xd0,
    0x82, 0x1e, 0xcd, 0xd2, 0x1c, 0x11, 0x10, 0x2c, 0xf4, 0x00, 0x1b, 0xc1, 0xcc, 0x0d, 0x00, 0x09};

// Parses the release public key. A parse failure is recorded as a test failure, and a default key
// is returned so that callers still get a value.
image::PublicKey test_public_key() {
  std::vector<image::PublicKey> keys;
  std::string error;
  EXPECT_TRUE(image::parse_public_keys(kReleaseKey.public_pem, &keys, &error)) << error;
  return keys.empty() ? image::PublicKey{} : keys[0];
}

TEST(SignatureTest, AgreesWithOpenssl) {
  // Ed25519 is deterministic: the same key and bytes give openssl's signature.
  image::Seed seed;
  std::string error;
  ASSERT_TRUE(image::parse_private_key(kReleaseKey.private_pem, &seed, &error)) << error;
  // The seed from the private PEM must yield the same public key as the public PEM, and that key's
  // id number must be the one the test keys record.
  EXPECT_EQ(image::public_key_of(seed), test_public_key());
  EXPECT_EQ(image::key_id_number(image::key_id_of(test_public_key())), kReleaseKey.id);

  uint8_t header[image::kHeaderSize];
  // Fills the header with i * 7 & 0xFF, the bytes openssl signed; for example, byte 40 is 280 &
  // 0xFF = 24.
  for (size_t i = 0; i < sizeof header; ++i) header[i] = static_cast<uint8_t>(i * 7 & 0xFF);
  image::Signature expected;
  std::memcpy(expected.data(), kOpensslSignature, expected.size());
  EXPECT_EQ(image::sign_header(header, seed), expected);
  EXPECT_TRUE(image::signature_valid(header, expected, test_public_key()));

  // Byte 807 is the last one the signature covers, so flipping it breaks the signature.
  header[807] ^= 1;  // the last signed byte
  EXPECT_FALSE(image::signature_valid(header, expected, test_public_key()));
  header[807] ^= 1;
  header[808] ^= 1;  // past the signed bytes: the signature's own place
  // Byte 808 lies outside the 808 signed bytes, so a change there leaves the signature valid.
  EXPECT_TRUE(image::signature_valid(header, expected, test_public_key()));
}

TEST(SignatureTest, BlockRoundTripsAtItsFixedPlaces) {
  uint8_t header[image::kHeaderSize];
  std::memset(header, 0xAB, sizeof header);
  image::SignatureBlock block;
  // A header filled with 0xAB has no UPFWSIG1 tag, so decoding refuses it.
  EXPECT_FALSE(image::decode_signature_block(header, &block));

  block.security_version = 0x01020304;
  block.key_id = {1, 2, 3, 4, 5, 6, 7, 8};
  for (size_t k = 0; k < image::kEntryCount; ++k)
    block.digests[k].fill(static_cast<uint8_t>(k + 1));
  block.signature.fill(0x5A);
  image::encode_signature_block(block, header);

  EXPECT_EQ(std::string(reinterpret_cast<char*>(header + 560), 8), "UPFWSIG1");
  EXPECT_EQ(header[568], 0x04);  // little-endian
  // 0x01020304 is stored low byte first: 04 at 568 and 01 at 571.
  EXPECT_EQ(header[571], 0x01);
  // Byte 576 is the first key-id byte, 1; the digests start after the eight id bytes, at 584.
  EXPECT_EQ(header[576], 1);
  EXPECT_EQ(header[584 + 32 * 6], 7);
  EXPECT_EQ(header[808], 0x5A);
  // Encoding zeroes everything after the 64-byte signature, 872 through the header's end, where
  // 0xAB was before, while the 560 bytes of entries keep their 0xAB.
  EXPECT_EQ(header[872], 0);
  EXPECT_EQ(header[2047], 0);
  EXPECT_EQ(header[559], 0xAB);  // the entries stay

  image::SignatureBlock decoded;
  ASSERT_TRUE(image::decode_signature_block(header, &decoded));
  EXPECT_EQ(decoded.security_version, block.security_version);
  EXPECT_EQ(decoded.key_id, block.key_id);
  EXPECT_EQ(decoded.digests, block.digests);
  EXPECT_EQ(decoded.signature, block.signature);
}

TEST(SignatureTest, Sha256InPiecesIsTheStandardDigest) {
  // echo -n abc | sha256sum
  const std::string abc = "abc";
  image::Sha256 hash;
  // Feeding "abc" as 1 byte and then 2 bytes must give the standard digest, which begins ba 78 and
  // ends ad.
  hash.update(reinterpret_cast<const uint8_t*>(abc.data()), 1);
  hash.update(reinterpret_cast<const uint8_t*>(abc.data()) + 1, 2);
  const image::Digest digest = hash.finish();
  EXPECT_EQ(digest[0], 0xba);
  EXPECT_EQ(digest[1], 0x78);
  EXPECT_EQ(digest[31], 0xad);
}

// Parses the release private key; on failure the test is marked failed and the seed is returned as
// it was.
image::Seed test_seed() {
  image::Seed seed;
  std::string error;
  EXPECT_TRUE(image::parse_private_key(kReleaseKey.private_pem, &seed, &error)) << error;
  return seed;
}

// A header signed by `seed` at security version 5, then changed by `damage`.
struct JudgeCase {
  const char* name;
  // Edits the header after it is signed; null leaves it as signed.
  void (*damage)(uint8_t (&header)[image::kHeaderSize]) = nullptr;
  // Defaults to the release seed. Any other seed signs under a key id that the block does not
  // carry.
  image::Seed signer = test_seed();
  // The default floor of 5 equals the signed version, so a version equal to the floor is accepted.
  uint32_t floor = 5;
  image::SignatureVerdict verdict;
  std::string refusal = "";
};

class JudgeTest : public ::testing::TestWithParam<JudgeCase> {};

TEST_P(JudgeTest, RefusesWhatTheTrustedKeyDidNotSign) {
  const JudgeCase& c = GetParam();
  uint8_t header[image::kHeaderSize] = {};
  // Only entry 2 is filled in: its name at 2 * kEntrySize + 24 and its digest of 0x11 bytes. The
  // rest of the header stays zero.
  std::memcpy(header + 2 * image::kEntrySize + 24, "fs", 2);
  image::SignatureBlock block;
  block.security_version = 5;
  block.key_id = image::key_id_of(test_public_key());  // the trusted key's id, whoever signs
  block.digests[2].fill(0x11);
  image::encode_signature_block(block, header);
  // The block is encoded before signing, so the tag, version, key id and digests are all under the
  // signature. The 64 bytes then go to 808, outside what they cover.
  image::Signature signature = image::sign_header(header, c.signer);
  std::memcpy(header + 808, signature.data(), signature.size());
  if (c.damage != nullptr) c.damage(header);

  // The trusted key is second, after PublicKey{7}, so a valid verdict needs the matching key to be
  // found past the keyring's first entry.
  const std::vector<image::PublicKey> keyring = {image::PublicKey{7}, test_public_key()};
  image::SignatureBlock judged;
  const image::SignatureVerdict verdict = image::judge_signature(header, keyring, c.floor, &judged);
  EXPECT_EQ(verdict, c.verdict);
  // signature_refusal must give "" for kValid and otherwise the message the row expects.
  EXPECT_EQ(image::signature_refusal(verdict, judged, c.floor), c.refusal);
}

// Each row breaks one thing. A changed tag byte at 560 makes the image unsigned. Flipping the
// first key-id byte at 576 turns the release id 64d0… into 9bd0… (0x64 ^ 0xFF), a key that is not
// in the keyring. Signing with another seed under the trusted id, flipping signature byte 870,
// changing entry 2's size at 164 or digest 2's first byte at 648 each give kInvalid. A floor of 6
// refuses version 5.
INSTANTIATE_TEST_SUITE_P(
    Judge, JudgeTest,
    ::testing::Values(
        JudgeCase{.name = "Valid", .verdict = image::SignatureVerdict::kValid},
        JudgeCase{.name = "Unsigned",
                  .damage = [](uint8_t (&h)[image::kHeaderSize]) { h[560] = 'X'; },
                  .verdict = image::SignatureVerdict::kUnsigned,
                  .refusal = "image is not signed!\n"},
        JudgeCase{.name = "UnknownKey",
                  .damage = [](uint8_t (&h)[image::kHeaderSize]) { h[576] ^= 0xFF; },
                  .verdict = image::SignatureVerdict::kUntrustedKey,
                  .refusal = "image key 9bd08ae62003ebe0 is not trusted!\n"},
        JudgeCase{.name = "ForgedKeyId",
                  .signer = image::Seed{1, 2, 3},
                  .verdict = image::SignatureVerdict::kInvalid,
                  .refusal = "image signature invalid!\n"},
        JudgeCase{.name = "DamagedSignature",
                  .damage = [](uint8_t (&h)[image::kHeaderSize]) { h[870] ^= 1; },
                  .verdict = image::SignatureVerdict::kInvalid,
                  .refusal = "image signature invalid!\n"},
        JudgeCase{.name = "EntryChangedAfterSigning",
                  .damage = [](uint8_t (&h)[image::kHeaderSize]) { h[2 * 80 + 4] ^= 1; },
                  .verdict = image::SignatureVerdict::kInvalid,
                  .refusal = "image signature invalid!\n"},
        JudgeCase{.name = "DigestChangedAfterSigning",
                  .damage = [](uint8_t (&h)[image::kHeaderSize]) { h[584 + 64] ^= 1; },
                  .verdict = image::SignatureVerdict::kInvalid,
                  .refusal = "image signature invalid!\n"},
        JudgeCase{.name = "BelowTheFloor",
                  .floor = 6,
                  .verdict = image::SignatureVerdict::kBelowFloor,
                  .refusal = "image security version 5 is below 6!\n"}),
    [](const auto& info) { return info.param.name; });

// One keyring text and the number of keys it must yield. A count of 0 means parse_public_keys
// returns false and error holds the expected message.
struct KeyringCase {
  const char* name;
  std::string text;
  size_t keys;  // 0: refused
  const char* error = "";
};

class KeyringTest : public ::testing::TestWithParam<KeyringCase> {};

TEST_P(KeyringTest, ParsesOnlyWholeEd25519PublicKeys) {
  const KeyringCase& c = GetParam();
  std::vector<image::PublicKey> keys;
  std::string error;
  // The return value must be true exactly when the row expects keys.
  EXPECT_EQ(image::parse_public_keys(c.text, &keys, &error), c.keys != 0);
  // A refused text leaves no keys, even when a good block came before the bad one.
  EXPECT_EQ(keys.size(), c.keys);
  EXPECT_EQ(error, c.error);
}

// A second valid public key, built from a fixed byte pattern, to sit after the release key in a
// keyring.
const std::string kOtherPublicPem = image::public_key_pem(image::PublicKey{9, 9, 9});

// Comment lines starting with # between blocks are skipped, and CRLF line ends are accepted. Bad
// base64, truncated key data and a missing END line are each refused, and the error names the
// block's label in quotes. One bad block refuses the whole text.
INSTANTIATE_TEST_SUITE_P(
    Keyring, KeyringTest,
    ::testing::Values(
        KeyringCase{.name = "OneKey", .text = kReleaseKey.public_pem, .keys = 1},
        KeyringCase{.name = "TwoKeysWithComments",
                    .text = std::string("# release key\n") + kReleaseKey.public_pem +
                            "# next key\n" + kOtherPublicPem,
                    .keys = 2},
        KeyringCase{.name = "CrLfLines",
                    .text = "-----BEGIN PUBLIC KEY-----\r\n"
                            "MCowBQYDK2VwAyEA+PKxwz+31t/fDHGlGt86+OgRu+Vos8DRPQPRARJmXAA=\r\n"
                            "-----END PUBLIC KEY-----\r\n",
                    .keys = 1},
        KeyringCase{.name = "Empty", .text = "", .keys = 0, .error = "no public key"},
        KeyringCase{.name = "PrivateKeyInstead",
                    .text = kReleaseKey.private_pem,
                    .keys = 0,
                    .error = "\"PRIVATE KEY\" is not an Ed25519 public key"},
        KeyringCase{.name = "DamagedBase64",
                    .text = "-----BEGIN PUBLIC KEY-----\nMCowBQYDK2VwAyEA*PKxwz\n"
                            "-----END PUBLIC KEY-----\n",
                    .keys = 0,
                    .error = "\"PUBLIC KEY\" is not an Ed25519 public key"},
        KeyringCase{.name = "ShortKey",
                    .text = "-----BEGIN PUBLIC KEY-----\nMCowBQYDK2VwAyEA\n"
                            "-----END PUBLIC KEY-----\n",
                    .keys = 0,
                    .error = "\"PUBLIC KEY\" is not an Ed25519 public key"},
        KeyringCase{.name = "NoEnd",
                    .text = "-----BEGIN PUBLIC KEY-----\nMCowBQYDK2VwAyEA\n",
                    .keys = 0,
                    .error = "\"PUBLIC KEY\" has no END line"},
        KeyringCase{.name = "GoodThenBad",
                    .text = std::string(kReleaseKey.public_pem) + kReleaseKey.private_pem,
                    .keys = 0,
                    .error = "\"PRIVATE KEY\" is not an Ed25519 public key"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
