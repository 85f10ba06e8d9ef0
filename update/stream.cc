/*
 * Reads an image from a descriptor through a 128 KiB buffer, giving up when nothing arrives within
 * the timeout. A failure is sticky: once set, every later read returns short. StreamSource walks
 * the header's entries in file order. It drops the payloads before each row, checking the named
 * ones by CRC-32. It then hands over the row's bytes while taking their CRC-32 and, for a signed
 * row, their SHA-256. It checks them after the write, and finish() drains the named payloads left
 * over.
 */
#include "update/stream.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "image/crc32.h"
#include "platform/output.h"
#include "update/result.h"

namespace update {
namespace {

// Dropped payloads pass through here.
constexpr size_t kSkipChunk = 4096;

}  // namespace

int32_t ImageStream::fill() {
  const int ready = p_.wait_readable(fd_, timeout_ms_);
  if (ready == 0) {
    platform::print(p_.err(), "Image stream sent nothing for %d s!\n", timeout_ms_ / 1000);
    return code(InstallFailure::kStreamStalled);
  }
  // A negative wait skips the read, so the error is reported perror-style like a failed read.
  const ssize_t n = ready < 0 ? -1 : p_.read(fd_, buffer_.get(), kBufferSize);
  if (n < 0) {
    platform::print_error(p_.err(), "read image stream");
    return code(InstallFailure::kStreamEnded);
  }
  if (n == 0) {
    platform::print(p_.err(), "Image stream ended at byte %llu!\n",
                    static_cast<unsigned long long>(position_));
    return code(InstallFailure::kStreamEnded);
  }
  taken_ = 0;
  buffered_ = static_cast<size_t>(n);
  return 0;
}

size_t ImageStream::read(uint8_t* buffer, size_t length) {
  size_t got = 0;
  // After a failure the loop ends at once, so later reads return 0 without touching the
  // descriptor.
  while (got < length && failure_ == 0) {
    if (taken_ == buffered_) {
      failure_ = fill();
      continue;
    }
    const size_t count = std::min(length - got, buffered_ - taken_);
    std::memcpy(buffer + got, buffer_.get() + taken_, count);
    taken_ += count;
    got += count;
    position_ += count;
  }
  return got;
}

size_t ImageStream::skip(uint64_t length, uint32_t* crc) {
  uint8_t chunk[kSkipChunk];
  uint64_t done = 0;
  while (done < length) {
    // For example, a length of 10000 is read as 4096, 4096 and 1808 bytes, and a short read ends
    // the skip early.
    const size_t want =
        length - done < sizeof chunk ? static_cast<size_t>(length - done) : sizeof chunk;
    const size_t got = read(chunk, want);
    if (crc != nullptr) *crc = image::crc32(*crc, chunk, got);
    done += got;
    if (got < want) break;
  }
  return static_cast<size_t>(done);
}

int32_t check_stream_order(platform::Platform& p, const image::ImageHeader& header) {
  // Starting at the header's end refuses a payload that overlaps the header. For example, an entry
  // at 0x1000 of size 0x800 ends at 0x1800, so a next entry at 0x1700 is refused.
  uint64_t end = image::kHeaderSize;
  for (size_t k = 0; k < image::kEntryCount; ++k) {
    const image::ImageEntry& e = header.entries[k];
    if (!e.has_payload()) continue;
    if (e.offset < end) {
      platform::print(p.err(),
                      "Entry %zu starts at 0x%08X, before 0x%08llX: a stream cannot go back!\n", k,
                      e.offset, static_cast<unsigned long long>(end));
      return code(InstallFailure::kStreamOutOfOrder);
    }
    end = static_cast<uint64_t>(e.offset) + e.size;
  }
  return 0;
}

bool StreamSource::crc_matches(size_t index, uint32_t crc) {
  const image::ImageEntry& e = header_.entries[index];
  if (crc == e.crc32) return true;
  platform::print(p_.err(), "check_img_crc %.*s failed\n", static_cast<int>(e.name_length()),
                  e.name);
  return false;
}

int32_t StreamSource::skip_to(uint64_t offset, bool gap_too) {
  for (; next_entry_ < image::kEntryCount; ++next_entry_) {
    const image::ImageEntry& e = header_.entries[next_entry_];
    if (!e.has_payload()) continue;
    if (e.offset >= offset) break;
    // The gap before this payload is dropped without a checksum. check_stream_order keeps this
    // difference from being negative.
    stream_.skip(e.offset - stream_.position(), nullptr);
    uint32_t crc = 0;
    stream_.skip(e.size, e.named() ? &crc : nullptr);
    if (stream_.failure() != 0) return stream_.failure();
    if (e.named() && !crc_matches(next_entry_, crc)) return code(InstallFailure::kStreamCorrupt);
  }
  // The bytes between the last dropped payload and the row's offset are dropped as well.
  if (gap_too && offset > stream_.position()) stream_.skip(offset - stream_.position(), nullptr);
  return stream_.failure();
}

int StreamSource::open(const UpdatePlanRow& row) {
  failure_ = skip_to(row.offset, true);
  // The writer sees kImageNotOpened, while failure() still gives the stream's own code from
  // failure_.
  if (failure_ != 0) return code(FlashFailure::kImageNotOpened);
  current_ = next_entry_;
  ++next_entry_;
  crc_ = 0;
  given_ = 0;
  hashing_ = row.signed_payload;
  hash_ = image::Sha256();
  return 0;
}

ssize_t StreamSource::read(uint8_t* buffer, size_t length) {
  const size_t got = stream_.read(buffer, length);
  crc_ = image::crc32(crc_, buffer, got);
  given_ += got;
  if (hashing_) hash_.update(buffer, got);
  // Only a stall is returned as a read error. An ended stream returns its short count.
  if (got == 0 && stream_.failure() == code(InstallFailure::kStreamStalled)) return -1;
  return static_cast<ssize_t>(got);
}

int32_t StreamSource::check_given(const UpdatePlanRow& row) {
  // No row was opened, so there is nothing to check.
  if (current_ >= image::kEntryCount) return 0;
  // The flash ran out before the payload did: the stream is not to blame,
  // and the writer's own code stands.
  if (given_ < row.size && stream_.failure() == 0) return 0;
  // A stream that failed mid-payload gives a CRC over fewer bytes, which then fails here as
  // corrupt.
  if (!crc_matches(current_, crc_)) return code(InstallFailure::kStreamCorrupt);
  if (row.signed_payload && hash_.finish() != row.digest) {
    const image::ImageEntry& e = header_.entries[current_];
    platform::print(p_.err(), "check_img_sha256 %.*s failed\n", static_cast<int>(e.name_length()),
                    e.name);
    return code(InstallFailure::kStreamCorrupt);
  }
  return 0;
}

int32_t StreamSource::finish() {
  // Every named payload is checked, as verification checks a file; what
  // follows the last one is not read, as it is not read from a file.
  // update-agent holds back the bytes before this end by the same rule.
  failure_ = skip_to(image::stream_end(header_), false);
  return failure_;
}

}  // namespace update
