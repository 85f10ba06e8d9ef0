#include "agent/held_stream.h"

#include <cerrno>

namespace agent {

HeldStream::HeldStream(uint64_t size, size_t hold, Writer writer)
    : size_(size), hold_from_(size > hold ? size - hold : 0), writer_(std::move(writer)) {
  crypto_hash_sha256_init(&state_);
}

int HeldStream::add(const uint8_t* data, size_t size) {
  if (size > size_ - received_) return -EMSGSIZE;
  crypto_hash_sha256_update(&state_, data, size);
  // The part before hold_from_ goes on now, the rest waits.
  size_t passing = 0;
  if (received_ < hold_from_) {
    const uint64_t before_hold = hold_from_ - received_;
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
  if (received_ != size_) return -EMSGSIZE;
  if (digest_ != sha256_hex) return -EBADMSG;
  return held_.empty() ? 0 : writer_(held_.data(), held_.size());
}

}  // namespace agent
