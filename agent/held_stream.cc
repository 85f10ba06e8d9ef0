/*
 * Passes an artifact's bytes on to a writer while hashing each of them with SHA-256, holding back
 * every byte from hold_from_ on until finish() confirms both the size and the digest. hold_from_
 * starts at size minus hold. Once the first image::kHeaderSize bytes have arrived, the decoded
 * image header may move it earlier, so that the image's last payload and any trailer after it wait
 * too. Callers call add() repeatedly and then finish() once; digest() is meaningful only after
 * that.
 */
#include "agent/held_stream.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace agent {

// Example: size 1000 and hold 64 give hold_from_ 936; size 50 and hold 64 give 0, so the whole
// artifact is held.
HeldStream::HeldStream(uint64_t size, size_t hold, Writer writer)
    : size_(size),
      hold_(hold),
      hold_from_(size > hold ? size - hold : 0),
      writer_(std::move(writer)) {
  crypto_hash_sha256_init(&state_);
}

int HeldStream::add(const uint8_t* data, size_t size) {
  // The check is written against the remaining room so it cannot overflow, and it runs before
  // anything is hashed or written.
  if (size > size_ - received_) return -EMSGSIZE;
  // The header may arrive split across several add() calls; each part is copied into header_ and
  // also passed on.
  if (received_ < image::kHeaderSize) {
    const size_t part =
        static_cast<size_t>(std::min<uint64_t>(size, image::kHeaderSize - received_));
    std::memcpy(header_ + received_, data, part);
    if (int r = pass(data, part); r != 0) return r;
    // This runs exactly once, on the call that completes the header. An artifact shorter than the
    // header never triggers it.
    if (received_ == image::kHeaderSize)
      if (int r = hold_the_last_payload(); r != 0) return r;
    data += part;
    size -= part;
    if (size == 0) return 0;
  }
  return pass(data, size);
}

int HeldStream::hold_the_last_payload() {
  image::ImageHeader header;
  image::decode_header(header_, &header);
  const uint64_t end = image::stream_end(header);
  // An image that ends past the artifact is update's to refuse.
  if (end >= size_) return 0;
  // The held region cannot start before received_, since those bytes have already gone on.
  // Example: size_ 10,000,000, hold_ 4096 and end 9,000,000 give from 8,995,904 and a held tail of
  // 1,004,096 bytes.
  const uint64_t from = std::max<uint64_t>(received_, end > hold_ ? end - hold_ : 0);
  // The held tail is bounded by hold plus kMaxTrailer, because all of it sits in memory until
  // finish().
  if (size_ - from > hold_ + kMaxTrailer) return -EFBIG;
  hold_from_ = std::min(hold_from_, from);
  return 0;
}

int HeldStream::pass(const uint8_t* data, size_t size) {
  // Held bytes are hashed too, so the digest covers the whole artifact.
  crypto_hash_sha256_update(&state_, data, size);
  // The part before hold_from_ goes on now, the rest waits.
  size_t passing = 0;
  if (received_ < hold_from_) {
    const uint64_t before_hold = hold_from_ - received_;
    // Example: hold_from_ 936, received_ 900 and size 100 give 36 bytes passed and 64 held.
    passing = before_hold < size ? static_cast<size_t>(before_hold) : size;
  }
  received_ += size;
  held_.insert(held_.end(), data + passing, data + size);
  return passing == 0 ? 0 : writer_(data, passing);
}

int HeldStream::finish(const std::string& sha256_hex) {
  uint8_t digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(&state_, digest);
  char hex[crypto_hash_sha256_BYTES * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
  digest_ = hex;
  // The size is checked before the digest, so a short artifact reports -EMSGSIZE rather than
  // -EBADMSG; the digest is still recorded for digest().
  if (received_ != size_) return -EMSGSIZE;
  // sodium_bin2hex writes lowercase, so the expected value must be lowercase to match.
  if (digest_ != sha256_hex) return -EBADMSG;
  return held_.empty() ? 0 : writer_(held_.data(), held_.size());
}

}  // namespace agent
