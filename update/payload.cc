/*
 * Supplies a row's payload bytes to the writer from one of two sources. ImageFileSource reopens
 * the image file for each row, and the opener compares it with the judged record once one is
 * taken. It then reads the payload at the row's offset with positioned reads, hashing the bytes of
 * a signed row as they are given. check_given later checks that the path still names the judged
 * file, checks the digest, and stops hashing. MemorySource gives back bytes that were already
 * checked while held.
 */
#include "update/payload.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "platform/io.h"
#include "update/result.h"

namespace update {
namespace {

// The name of the judged image's entry whose payload `row` writes.
std::string entry_name(const image::ImageRecord& judged, const UpdatePlanRow& row) {
  // The judged header is decoded afresh each time; this runs only to name a failed entry.
  image::ImageHeader header;
  image::decode_header(judged.header, &header);
  for (const image::ImageEntry& e : header.entries)
    if (e.has_payload() && e.offset == row.offset && e.size == row.size)
      return std::string(e.name, e.name_length());
  // With no entry matching both offset and size, the row's own partition name is used.
  return row.name;
}

}  // namespace

int ImageFileSource::open(const UpdatePlanRow& row) {
  platform::FileStatus status;
  // The judged record is passed only once it is taken; before that, the file is opened without
  // being compared.
  switch (image::image_open_file(p_, path_, file_, &status, judged_.taken ? &judged_ : nullptr)) {
    case image::ImageOpen::kOpened:
      offset_ = row.offset;
      hashing_ = row.signed_payload;
      // Each row starts a fresh hash, so its digest covers only that row's bytes.
      hash_ = image::Sha256();
      return 0;
    case image::ImageOpen::kOpenFailed:
    case image::ImageOpen::kStatusFailed:
      platform::put(p_.err(), "open input file.\n");
      return code(FlashFailure::kImageNotOpened);
    case image::ImageOpen::kNotRegular:
      image::report_not_regular(p_, path_);
      return code(FlashFailure::kImageNotOpened);
    case image::ImageOpen::kChanged:
      // The writer opens the source before it erases anything, so a changed file found here means
      // the flash is still untouched.
      image::report_image_changed(p_);
      return code(FlashFailure::kImageChangedBeforeErase);
  }
  return code(FlashFailure::kImageNotOpened);
}

ssize_t ImageFileSource::read(uint8_t* buffer, size_t length) {
  // Reads are positioned at offset_, which moves only by bytes actually read; a result of 0 or -1
  // changes neither the offset nor the hash.
  const ssize_t got = platform::pread_fully(p_, file_.get(), buffer, length, offset_);
  if (got > 0) {
    offset_ += static_cast<uint64_t>(got);
    if (hashing_) hash_.update(buffer, static_cast<size_t>(got));
  }
  return got;
}

int32_t ImageFileSource::check_given(const UpdatePlanRow& row) {
  if (!image::image_path_unchanged(p_, path_, judged_)) {
    image::report_image_changed(p_);
    return code(FlashFailure::kImageChanged);
  }
  // A signed row whose hashing is off, because open never set it or an earlier check already
  // cleared it, counts as a mismatch; finish() is called on the hash at most once per row.
  if (row.signed_payload && (!hashing_ || hash_.finish() != row.digest)) {
    platform::print(p_.err(), "check_img_sha256 %s failed\n", entry_name(judged_, row).c_str());
    return code(FlashFailure::kDigestMismatch);
  }
  // Clearing hashing keeps a later check on this source from taking a digest a second time.
  hashing_ = false;
  return 0;
}

ssize_t MemorySource::read(uint8_t* buffer, size_t length) {
  // With size_ 10, at_ 8 and length 4, two bytes are copied. Once at_ reaches size_, each read
  // returns 0.
  const size_t count = std::min(length, size_ - at_);
  std::memcpy(buffer, bytes_ + at_, count);
  at_ += count;
  return static_cast<ssize_t>(count);
}

}  // namespace update
