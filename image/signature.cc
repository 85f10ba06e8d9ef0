#include "image/signature.h"

#include <cstdio>
#include <cstring>
#include <utility>

#include "image/le.h"

namespace image {
namespace {

constexpr char kMagic[8] = {'U', 'P', 'F', 'W', 'S', 'I', 'G', '1'};
constexpr size_t kMagicAt = kSignatureBlockAt;
constexpr size_t kSecurityVersionAt = 568;
constexpr size_t kKeyIdAt = 576;
constexpr size_t kDigestsAt = 584;
constexpr size_t kSignatureAt = 808;
constexpr size_t kBlockEnd = kSignatureAt + kSignatureSize;
static_assert(kSignatureAt == kSignedLength);
static_assert(kDigestsAt + kEntryCount * kDigestSize == kSignatureAt);

// An Ed25519 key's DER wrapper is fixed, so a key is the wrapper and 32 bytes.
constexpr uint8_t kPublicKeyPrefix[] = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03,
                                        0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};
constexpr uint8_t kPrivateKeyPrefix[] = {0x30, 0x2e, 0x02, 0x01, 0x00, 0x30, 0x05, 0x06,
                                         0x03, 0x2b, 0x65, 0x70, 0x04, 0x22, 0x04, 0x20};

// libsodium picks its implementations once; without that nothing may run.
bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

struct PemBlock {
  std::string label;
  std::vector<uint8_t> der;
  bool decoded = false;
};

// Every "-----BEGIN L-----" ... "-----END L-----" block of `text`; text
// between blocks (a comment naming the key, say) is allowed. False when a
// block has no end.
bool pem_blocks(const std::string& text, std::vector<PemBlock>* blocks, std::string* error) {
  static const std::string kBegin = "-----BEGIN ";
  static const std::string kDashes = "-----";
  size_t at = 0;
  for (;;) {
    const size_t begin = text.find(kBegin, at);
    if (begin == std::string::npos) return true;
    const size_t label_at = begin + kBegin.size();
    const size_t label_end = text.find(kDashes, label_at);
    if (label_end == std::string::npos) {
      *error = "a BEGIN line is not complete";
      return false;
    }
    PemBlock block;
    block.label = text.substr(label_at, label_end - label_at);
    const std::string end_line = "-----END " + block.label + kDashes;
    const size_t body = label_end + kDashes.size();
    const size_t end = text.find(end_line, body);
    if (end == std::string::npos) {
      *error = "\"" + block.label + "\" has no END line";
      return false;
    }
    std::vector<uint8_t> der((end - body) / 4 * 3 + 3);
    size_t length = 0;
    const char* base64_end = nullptr;
    block.decoded =
        sodium_base642bin(der.data(), der.size(), text.data() + body, end - body, " \t\r\n",
                          &length, &base64_end, sodium_base64_VARIANT_ORIGINAL) == 0 &&
        base64_end == text.data() + end;
    der.resize(block.decoded ? length : 0);
    block.der = std::move(der);
    blocks->push_back(std::move(block));
    at = end + end_line.size();
  }
}

template <size_t N, size_t K>
bool unwrap(const std::vector<uint8_t>& der, const uint8_t (&prefix)[N],
            std::array<uint8_t, K>* key) {
  if (der.size() != N + K || std::memcmp(der.data(), prefix, N) != 0) return false;
  std::memcpy(key->data(), der.data() + N, K);
  return true;
}

}  // namespace

bool decode_signature_block(const uint8_t (&header)[kHeaderSize], SignatureBlock* block) {
  if (std::memcmp(header + kMagicAt, kMagic, sizeof kMagic) != 0) return false;
  block->security_version = load_le32(header + kSecurityVersionAt);
  std::memcpy(block->key_id.data(), header + kKeyIdAt, kKeyIdSize);
  for (size_t k = 0; k < kEntryCount; ++k)
    std::memcpy(block->digests[k].data(), header + kDigestsAt + k * kDigestSize, kDigestSize);
  std::memcpy(block->signature.data(), header + kSignatureAt, kSignatureSize);
  return true;
}

void encode_signature_block(const SignatureBlock& block, uint8_t (&header)[kHeaderSize]) {
  std::memset(header + kSignatureBlockAt, 0, kHeaderSize - kSignatureBlockAt);
  std::memcpy(header + kMagicAt, kMagic, sizeof kMagic);
  store_le32(header + kSecurityVersionAt, block.security_version);
  std::memcpy(header + kKeyIdAt, block.key_id.data(), kKeyIdSize);
  for (size_t k = 0; k < kEntryCount; ++k)
    std::memcpy(header + kDigestsAt + k * kDigestSize, block.digests[k].data(), kDigestSize);
  std::memcpy(header + kSignatureAt, block.signature.data(), kSignatureSize);
  static_assert(kBlockEnd <= kHeaderSize);
}

unsigned long long key_id_number(const KeyId& id) {
  unsigned long long number = 0;
  for (uint8_t byte : id) number = number << 8 | byte;
  return number;
}

KeyId key_id_of(const PublicKey& key) {
  Sha256 hash;
  hash.update(key.data(), key.size());
  const Digest digest = hash.finish();
  KeyId id;
  std::memcpy(id.data(), digest.data(), id.size());
  return id;
}

bool signature_valid(const uint8_t (&header)[kHeaderSize], const Signature& signature,
                     const PublicKey& key) {
  if (!sodium_ready()) return false;
  return crypto_sign_verify_detached(signature.data(), header, kSignedLength, key.data()) == 0;
}

Signature sign_header(const uint8_t (&header)[kHeaderSize], const Seed& seed) {
  Signature signature = {};
  if (!sodium_ready()) return signature;
  unsigned char public_key[crypto_sign_PUBLICKEYBYTES];
  unsigned char secret_key[crypto_sign_SECRETKEYBYTES];
  crypto_sign_seed_keypair(public_key, secret_key, seed.data());
  crypto_sign_detached(signature.data(), nullptr, header, kSignedLength, secret_key);
  sodium_memzero(secret_key, sizeof secret_key);
  return signature;
}

PublicKey public_key_of(const Seed& seed) {
  PublicKey key = {};
  if (!sodium_ready()) return key;
  unsigned char secret_key[crypto_sign_SECRETKEYBYTES];
  crypto_sign_seed_keypair(key.data(), secret_key, seed.data());
  sodium_memzero(secret_key, sizeof secret_key);
  return key;
}

SignatureVerdict judge_signature(const uint8_t (&header)[kHeaderSize],
                                 const std::vector<PublicKey>& keyring, uint32_t floor,
                                 SignatureBlock* block) {
  if (!decode_signature_block(header, block)) return SignatureVerdict::kUnsigned;
  // Key ids are short: every key that carries the id gets its chance.
  bool known = false;
  bool verified = false;
  for (const PublicKey& key : keyring) {
    if (key_id_of(key) != block->key_id) continue;
    known = true;
    verified = verified || signature_valid(header, block->signature, key);
  }
  if (!known) return SignatureVerdict::kUntrustedKey;
  if (!verified) return SignatureVerdict::kInvalid;
  if (block->security_version < floor) return SignatureVerdict::kBelowFloor;
  return SignatureVerdict::kValid;
}

std::string signature_refusal(SignatureVerdict verdict, const SignatureBlock& block,
                              uint32_t floor) {
  char text[96] = {};
  switch (verdict) {
    case SignatureVerdict::kValid:
      break;
    case SignatureVerdict::kUnsigned:
      std::snprintf(text, sizeof text, "image is not signed!\n");
      break;
    case SignatureVerdict::kUntrustedKey:
      std::snprintf(text, sizeof text, "image key %016llx is not trusted!\n",
                    key_id_number(block.key_id));
      break;
    case SignatureVerdict::kInvalid:
      std::snprintf(text, sizeof text, "image signature invalid!\n");
      break;
    case SignatureVerdict::kBelowFloor:
      std::snprintf(text, sizeof text, "image security version %u is below %u!\n",
                    block.security_version, floor);
      break;
  }
  return text;
}

Sha256::Sha256() { crypto_hash_sha256_init(&state_); }

void Sha256::update(const uint8_t* data, size_t size) {
  crypto_hash_sha256_update(&state_, data, size);
}

Digest Sha256::finish() {
  Digest digest;
  crypto_hash_sha256_final(&state_, digest.data());
  return digest;
}

bool parse_public_keys(const std::string& pem, std::vector<PublicKey>* keys, std::string* error) {
  std::vector<PemBlock> blocks;
  if (!pem_blocks(pem, &blocks, error)) return false;
  std::vector<PublicKey> found;
  for (const PemBlock& block : blocks) {
    PublicKey key;
    if (block.label != "PUBLIC KEY" || !block.decoded ||
        !unwrap(block.der, kPublicKeyPrefix, &key)) {
      *error = "\"" + block.label + "\" is not an Ed25519 public key";
      return false;
    }
    found.push_back(key);
  }
  if (found.empty()) {
    *error = "no public key";
    return false;
  }
  *keys = std::move(found);
  return true;
}

bool parse_private_key(const std::string& pem, Seed* seed, std::string* error) {
  std::vector<PemBlock> blocks;
  if (!pem_blocks(pem, &blocks, error)) return false;
  for (const PemBlock& block : blocks) {
    if (block.label == "PRIVATE KEY" && block.decoded && unwrap(block.der, kPrivateKeyPrefix, seed))
      return true;
  }
  *error = "no Ed25519 private key";
  return false;
}

std::string public_key_pem(const PublicKey& key) {
  uint8_t der[sizeof kPublicKeyPrefix + kPublicKeySize];
  std::memcpy(der, kPublicKeyPrefix, sizeof kPublicKeyPrefix);
  std::memcpy(der + sizeof kPublicKeyPrefix, key.data(), key.size());
  char text[sodium_base64_ENCODED_LEN(sizeof der, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(text, sizeof text, der, sizeof der, sodium_base64_VARIANT_ORIGINAL);
  return std::string("-----BEGIN PUBLIC KEY-----\n") + text + "\n-----END PUBLIC KEY-----\n";
}

}  // namespace image
