// The artifact on its way into `update`: every byte is hashed, and the last
// ones are held back until the whole artifact matched the server's SHA-256.
// `update` then never receives the end of an image that arrived damaged: it
// fails on the stream ending early (235) before it switches slots.
#pragma once

#include <sodium.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace agent {

class HeldStream {
 public:
  // Takes bytes on to the installation: 0, or a negative errno.
  using Writer = std::function<int(const uint8_t* data, size_t size)>;

  // `size` is the artifact's announced size; `hold` how many of its last
  // bytes wait for the digest (all of them for a smaller artifact).
  HeldStream(uint64_t size, size_t hold, Writer writer);

  // The next bytes of the artifact: 0, a negative errno from the writer, or
  // -EMSGSIZE when they run past the announced size.
  int add(const uint8_t* data, size_t size);
  uint64_t received() const { return received_; }

  // Once every byte arrived: the held bytes go out when the digest is
  // `sha256_hex` (lowercase) and the size the announced one. 0, -EBADMSG
  // for another digest (nothing more is written), -EMSGSIZE for a short
  // artifact, or the writer's error.
  int finish(const std::string& sha256_hex);

  // The digest of what arrived, once finish() ran.
  const std::string& digest() const { return digest_; }

 private:
  uint64_t size_;
  uint64_t hold_from_;  // the offset of the first held byte
  Writer writer_;
  crypto_hash_sha256_state state_{};
  std::vector<uint8_t> held_;
  uint64_t received_ = 0;
  std::string digest_;
};

}  // namespace agent
