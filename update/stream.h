// An upgrade image arriving on a descriptor (`update -u -`): read once,
// front to back, never seeking and never stored. The header comes first;
// then each payload in the order of the file, handed to the writer as it
// arrives, its CRC-32 (and signed digest) computed on the way.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "image/image.h"
#include "image/signature.h"
#include "platform/platform.h"
#include "update/payload.h"

namespace update {

// How long a stream may send nothing, by default.
inline constexpr unsigned kDefaultStreamTimeoutSeconds = 60;

// The bytes of the stream, in order.
class ImageStream {
 public:
  ImageStream(platform::Platform& platform, int fd, unsigned timeout_seconds)
      : p_(platform), fd_(fd), timeout_ms_(static_cast<int>(timeout_seconds) * 1000) {}
  ImageStream(const ImageStream&) = delete;
  ImageStream& operator=(const ImageStream&) = delete;

  // Reads exactly `length` bytes: `length`, or fewer after the report when
  // the stream ended, stalled or failed (failure() then says which).
  size_t read(uint8_t* buffer, size_t length);
  // Reads and drops `length` bytes, feeding them to `crc` when given.
  size_t skip(uint64_t length, uint32_t* crc);
  uint64_t position() const { return position_; }
  // 0, or the InstallFailure that ended the stream.
  int32_t failure() const { return failure_; }

 private:
  // Takes what the descriptor has, up to a buffer's worth: 0 or the failure.
  int32_t fill();

  platform::Platform& p_;
  int fd_;
  int timeout_ms_;
  uint64_t position_ = 0;
  int32_t failure_ = 0;
  // Large reads keep the system calls per page few; the buffer bounds what
  // the stream holds in memory.
  static constexpr size_t kBufferSize = 128 * 1024;
  std::unique_ptr<uint8_t[]> buffer_ = std::make_unique<uint8_t[]>(kBufferSize);
  size_t buffered_ = 0;  // bytes in buffer_ from `taken_`
  size_t taken_ = 0;
};

// Refuses, before anything is written, payloads that a stream read front to
// back cannot deliver: each entry with a payload must start at or after the
// header and the end of the one before it. 0, or kStreamOutOfOrder after
// the report.
int32_t check_stream_order(platform::Platform& platform, const image::ImageHeader& header);

// The payloads of the image on `stream`, for the installation's rows: the
// payloads before a row's are read and dropped (those with a name checked
// by their CRC-32, as verification checks them); a row's bytes are given as
// they arrive and checked once it is written.
class StreamSource : public PayloadSource {
 public:
  StreamSource(platform::Platform& platform, ImageStream& stream, const image::ImageHeader& header)
      : p_(platform), stream_(stream), header_(header) {}

  int open(const UpdatePlanRow& row) override;
  ssize_t read(uint8_t* buffer, size_t length) override;
  // A row given only in part, the stream still sound, passes: the flash
  // ended first, and that is the writer's to report.
  int32_t check_given(const UpdatePlanRow& row) override;
  int32_t failure() const override { return failure_ != 0 ? failure_ : stream_.failure(); }
  int32_t finish() override;
  // A boot loader is held whole and checked before its partition is erased:
  // a stream cannot be read again.
  bool holds_boot_loader() const override { return true; }

 private:
  // Reads and drops the payloads before `offset`, and with `gap_too` the
  // bytes up to it; 0 or the failure.
  int32_t skip_to(uint64_t offset, bool gap_too);
  bool crc_matches(size_t index, uint32_t crc);

  platform::Platform& p_;
  ImageStream& stream_;
  const image::ImageHeader& header_;
  size_t next_entry_ = 0;  // the first entry whose payload is not read yet
  size_t current_ = image::kEntryCount;
  uint32_t crc_ = 0;
  uint64_t given_ = 0;    // bytes of the current row's payload given so far
  bool hashing_ = false;  // only a signed row has a digest to meet
  image::Sha256 hash_;
  int32_t failure_ = 0;
};

}  // namespace update
