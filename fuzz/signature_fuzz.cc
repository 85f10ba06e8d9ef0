// Any bytes as a keyring and a signed header: the keyring parser takes only
// whole Ed25519 keys and leaves nothing behind when it refuses, every key
// survives a round through PEM, the block survives a round through the
// header, and an image is judged valid only for a key the keyring holds.
//
// The input is the keyring text, a NUL, then the header (zero-filled).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "image/signature.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const uint8_t* nul = static_cast<const uint8_t*>(std::memchr(data, 0, size));
  const size_t text_size = nul != nullptr ? static_cast<size_t>(nul - data) : size;
  const std::string text(reinterpret_cast<const char*>(data), text_size);
  uint8_t header[image::kHeaderSize] = {};
  if (nul != nullptr)
    std::memcpy(header, nul + 1, std::min(image::kHeaderSize, size - text_size - 1));

  std::vector<image::PublicKey> keys = {image::PublicKey{42}};
  std::string error;
  if (image::parse_public_keys(text, &keys, &error)) {
    if (keys.empty() || !error.empty()) fuzzing::broken("an accepted keyring without keys");
    for (const image::PublicKey& key : keys) {
      std::vector<image::PublicKey> again;
      if (!image::parse_public_keys(image::public_key_pem(key), &again, &error) ||
          again.size() != 1 || again[0] != key)
        fuzzing::broken("a key does not survive PEM");
    }
  } else if (keys.size() != 1 || keys[0] != image::PublicKey{42} || error.empty()) {
    fuzzing::broken("a refused keyring changed the keys or gave no reason");
  }

  image::SignatureBlock block;
  const image::SignatureVerdict verdict = image::judge_signature(header, keys, 3, &block);
  if (verdict == image::SignatureVerdict::kUnsigned) return 0;
  uint8_t copy[image::kHeaderSize];
  std::memcpy(copy, header, sizeof copy);
  image::encode_signature_block(block, copy);
  // The zero word at 572 and everything from 872 on are not the block's.
  if (std::memcmp(copy, header, 572) != 0 || std::memcmp(copy + 576, header + 576, 872 - 576) != 0)
    fuzzing::broken("the block does not survive encoding");
  if (verdict == image::SignatureVerdict::kValid) {
    bool known = false;
    for (const image::PublicKey& key : keys)
      known = known || (image::key_id_of(key) == block.key_id &&
                        image::signature_valid(header, block.signature, key));
    if (!known || block.security_version < 3) fuzzing::broken("valid without a trusted signer");
  }
  if (image::signature_refusal(verdict, block, 3).empty() !=
      (verdict == image::SignatureVerdict::kValid))
    fuzzing::broken("a refusal without a text, or a text for a valid image");
  return 0;
}
