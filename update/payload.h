// Where the bytes of a row's payload come from, front to back: the judged
// image file, or memory (a boot loader held whole and checked before its
// partition is erased). The writer takes any of them alike.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "image/image.h"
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
};

// The image file at `path`, held to the file the gate judged.
class ImageFileSource : public PayloadSource {
 public:
  ImageFileSource(platform::Platform& platform, const char* path, const image::ImageRecord& judged)
      : p_(platform), path_(path), judged_(judged), file_(platform, -1) {}

  int open(const UpdatePlanRow& row) override;
  ssize_t read(uint8_t* buffer, size_t length) override;
  void close() override { file_.reset(); }

  // Whether the path still names the judged file, unchanged: what the
  // written bytes were read from must be what was judged.
  bool unchanged() const;

 private:
  platform::Platform& p_;
  const char* path_;
  const image::ImageRecord& judged_;
  platform::FileHandle file_;
  uint64_t offset_ = 0;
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

 private:
  const uint8_t* bytes_;
  size_t size_;
  size_t at_ = 0;
};

}  // namespace update
