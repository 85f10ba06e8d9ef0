// The artifact on its way into `update`: every byte is hashed, and the last
// ones are held back until the whole artifact matched the server's SHA-256.
// `update` then never receives the end of an image that arrived damaged: it
// fails on the stream ending early (235) before it switches slots. update
// reads nothing after the image's last payload (image::stream_end(), the
// rule update's stream reader stops by), so when bytes follow it the
// hold ends that payload, and everything after it waits too.
#pragma once

#include <sodium.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "image/image.h"

namespace agent {

class HeldStream {
 public:
  // Takes bytes on to the installation: 0, or a negative errno.
  using Writer = std::function<int(const uint8_t* data, size_t size)>;

  // `size` is the artifact's announced size; `hold` how many of its last
  // bytes wait for the digest (all of them for a smaller artifact).
  HeldStream(uint64_t size, size_t hold, Writer writer);

  // The most an artifact may carry after its image's last payload: all of
  // it is held in memory.
  static constexpr uint64_t kMaxTrailer = 4u << 20;

  // The next bytes of the artifact: 0, a negative errno from the writer,
  // -EMSGSIZE when they run past the announced size, or -EFBIG once the
  // image's header shows more than kMaxTrailer bytes after its last payload
  // (only the header has gone on then).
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
  int pass(const uint8_t* data, size_t size);
  int hold_the_last_payload();

  uint64_t size_;
  size_t hold_;
  uint64_t hold_from_;  // the offset of the first held byte
  uint8_t header_[image::kHeaderSize] = {};
  Writer writer_;
  crypto_hash_sha256_state state_{};
  std::vector<uint8_t> held_;
  uint64_t received_ = 0;
  std::string digest_;
};

}  // namespace agent
