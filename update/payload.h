// Where the bytes of a row's payload come from, front to back: the judged
// image file, or memory (a boot loader held whole and checked before its
// partition is erased). The writer takes any of them alike.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "image/image.h"
#include "image/signature.h"
#include "platform/platform.h"
#include "update/plan.h"

namespace update {

class PayloadSource {
 public:
  virtual ~PayloadSource() = default;
  // Gets ready to give `row`'s payload from its first byte: 0, or a
  // FlashFailure code after its diagnostic (kImageNotOpened, or
  // kImageChangedBeforeErase for an image that is no longer the judged one).
  virtual int open(const UpdatePlanRow& row) = 0;
  // Fills `buffer` with the payload's next `length` bytes: `length`, fewer
  // when the source ran out (0 when nothing came), or -1 when it could not
  // be read.
  virtual ssize_t read(uint8_t* buffer, size_t length) = 0;
  // Lets go of what open took.
  virtual void close() {}

  // Once a row is written from this source: 0 when the bytes it gave were
  // the judged ones; else, after the report, a FlashFailure code (the caller
  // adds the row's bit) or a negative result for the whole installation.
  virtual int32_t check_given(const UpdatePlanRow& row) = 0;
  // A failure of the source itself behind a row that ran out (a stream that
  // ended or stalled): the installation's result after the report, else 0.
  virtual int32_t failure() const { return 0; }
  // Whether a boot loader's payload must be held whole and checked before
  // its partition is erased even when the image is not signed (a source
  // that cannot be read twice).
  virtual bool holds_boot_loader() const { return false; }
  // Before the boot variables switch, with every row written: as
  // check_given, for everything the source holds.
  virtual int32_t finish() = 0;
};

// The image file at `path`, held to the file the gate judged.
class ImageFileSource : public PayloadSource {
 public:
  ImageFileSource(platform::Platform& platform, const char* path, const image::ImageRecord& judged)
      : p_(platform), path_(path), judged_(judged), file_(platform, -1) {}

  int open(const UpdatePlanRow& row) override;
  ssize_t read(uint8_t* buffer, size_t length) override;
  void close() override { file_.reset(); }

  // The path must still name the judged file, unchanged: what the written
  // bytes were read from must be what was judged. A signed row's bytes must
  // also be the signed ones: they are hashed as they are given to the
  // writer, the one pass that proves what was written (a file can be
  // changed behind its times, and the read-back judges the flash by the
  // signed CRC-32 only).
  int32_t check_given(const UpdatePlanRow& row) override;
  int32_t finish() override { return check_given(UpdatePlanRow{}); }

 private:
  platform::Platform& p_;
  const char* path_;
  const image::ImageRecord& judged_;
  platform::FileHandle file_;
  uint64_t offset_ = 0;
  bool hashing_ = false;  // only a signed row has a digest to meet
  image::Sha256 hash_;
};

// Bytes already in memory.
class MemorySource : public PayloadSource {
 public:
  MemorySource(const uint8_t* bytes, size_t size) : bytes_(bytes), size_(size) {}

  int open(const UpdatePlanRow&) override {
    at_ = 0;
    return 0;
  }
  ssize_t read(uint8_t* buffer, size_t length) override;
  // Checked before they were taken into memory.
  int32_t check_given(const UpdatePlanRow&) override { return 0; }
  int32_t finish() override { return 0; }

 private:
  const uint8_t* bytes_;
  size_t size_;
  size_t at_ = 0;
};

}  // namespace update
