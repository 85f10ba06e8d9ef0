#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "image/image.h"
#include "image/signature.h"
#include "platform/io.h"

namespace image {

namespace {

// Removing the output first must not destroy the image being read: true,
// after the report, when `out_path` (followed, as a link or a hard link to
// it would be) is the image's own file.
bool output_is_image(platform::Platform& p, const char* out_path, uint64_t device, uint64_t inode) {
  platform::FileStatus existing;
  if (p.stat(out_path, &existing) != 0 || existing.device != device || existing.inode != inode)
    return false;
  platform::print(p.err(), "Image and output are the same file: %s\n", out_path);
  return true;
}

}  // namespace

int image_extract_entry(platform::Platform& p, int image_fd, const char* out_path, uint32_t offset,
                        uint32_t size, Sha256* hash) {
  if (out_path == nullptr || out_path[0] == '\0') {
    platform::put(p.err(), "Please check outfile\n");
    return -1;
  }
  platform::FileStatus input;
  if (p.fstat(image_fd, &input) != 0) {
    platform::print_error(p.err(), "fstat input imager");
    return -1;
  }
  if (output_is_image(p, out_path, input.device, input.inode)) return -1;
  // Root may run the result: it is created afresh, so nothing planted at the
  // path (another owner's file, a FIFO, a link) survives into it.
  if (p.unlink(out_path) != 0 && errno != ENOENT) {
    platform::print_error(p.err(), "unlink output imager");
    return -1;
  }
  platform::FileHandle out(p, p.open(out_path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0755));
  if (!out.valid()) {
    platform::print_error(p.err(), "open output imager");
    return -1;
  }
  if (p.lseek(image_fd, offset, SEEK_SET) < 0) {
    platform::print_error(p.err(), "lseek input imager");
    return -1;
  }
  uint8_t buffer[1024];
  uint32_t copied = 0;
  while (copied < size) {
    size_t want = size - copied < sizeof buffer ? size - copied : sizeof buffer;
    ssize_t got = platform::read_fully(p, image_fd, buffer, want);
    if (got < 0) {
      platform::print_error(p.err(), "read input imager");
      return -1;
    }
    // A payload that runs past the end of the image is kept as far as it goes.
    if (got == 0) break;
    if (hash != nullptr) hash->update(buffer, static_cast<size_t>(got));
    const ssize_t written = platform::write_fully(p, out.get(), buffer, static_cast<size_t>(got));
    if (written != got) {
      // A write that takes nothing more leaves no errno: the disk is full.
      if (written >= 0) errno = ENOSPC;
      platform::print_error(p.err(), "write output imager");
      return -1;
    }
    copied += static_cast<uint32_t>(got);
  }
  // A failed close can lose written data.
  if (out.reset() != 0) {
    platform::print_error(p.err(), "close output imager");
    return -1;
  }
  return 0;
}

namespace {

// Unpacks the entry under a temporary name and renames it to `out_path` only
// when its bytes match the signed digest. 0 or -1 after the report; nothing
// is left at `out_path` on failure.
int extract_signed_entry(platform::Platform& p, int image_fd, const char* out_path,
                         const ImageEntry& e, const Digest& digest) {
  if (p.unlink(out_path) != 0 && errno != ENOENT) {
    platform::print_error(p.err(), "unlink output imager");
    return -1;
  }
  char temporary[160];
  std::snprintf(temporary, sizeof temporary, "%s.new", out_path);
  Sha256 hash;
  if (image_extract_entry(p, image_fd, temporary, e.offset, e.size, &hash) != 0) {
    p.unlink(temporary);
    return -1;
  }
  if (hash.finish() != digest) {
    platform::print(p.err(), "check_img_sha256 %.*s failed\n", static_cast<int>(e.name_length()),
                    e.name);
    p.unlink(temporary);
    return -1;
  }
  if (p.rename(temporary, out_path) != 0) {
    platform::print_error(p.err(), "rename output imager");
    p.unlink(temporary);
    return -1;
  }
  return 0;
}

}  // namespace

int image_analysis(platform::Platform& p, const char* path, int mode, ImageRecord* record) {
  (void)mode;  // only 0 is defined
  if (!image_path_given(p, path)) return -1;
  platform::print(p.out(), "==============name %s=\n", path);
  // Without a record from the caller the first open sets one, so a change
  // while the tool is copied still shows.
  ImageRecord own;
  if (record == nullptr) record = &own;
  platform::FileHandle file(p, -1);
  uint8_t raw[kHeaderSize] = {};
  if (image_open(p, path, file, raw, record) != 0) return -1;
  ImageHeader header;
  decode_header(raw, &header);

  // A signed image's tool is unpacked beside its place and moved there only
  // once its bytes are the signed ones; until then no tool is there at all.
  SignatureBlock signature;
  const bool signed_image =
      record->signature_checked && decode_signature_block(record->header, &signature);

  int result = 0;
  char out_path[128];
  for (size_t k = 0; k < kEntryCount; ++k) {
    const ImageEntry& e = header.entries[k];
    std::memset(out_path, 0, sizeof out_path);
    bool make_executable = false;
    if (e.has_payload() && e.name_is("cmd")) {
      std::snprintf(out_path, sizeof out_path, "%s", kUnpackPath);
      make_executable = true;
    }
    if (out_path[0] == '\0') continue;
    platform::print(p.out(), "Create file: %s \n", out_path);
    // Whichever way it is unpacked, the old tool goes first: never when it
    // is the image itself.
    if (output_is_image(p, out_path, record->device, record->inode)) {
      result = -1;
    } else if (signed_image) {
      result = extract_signed_entry(p, file.get(), out_path, e, signature.digests[k]);
    } else {
      result = image_extract_entry(p, file.get(), out_path, e.offset, e.size);
    }
    if (result == 0) {
      platform::FileStatus now;
      if (p.fstat(file.get(), &now) != 0 || !image_unchanged(*record, now)) {
        report_image_changed(p);
        result = -1;
      }
    }
    if (result != 0) {
      platform::print(p.err(), "write %s faild\n", out_path);
      break;
    }
    if (make_executable) {
      // Not writable by others: root may run this file. Whoever runs -a
      // runs the tool next, so a tool left without its mode is a failure.
      char command[160];
      std::snprintf(command, sizeof command, "chmod 755 %s", out_path);
      if (p.run_shell(command) != 0) {
        platform::print(p.err(), "Can't make %s executable!\n", out_path);
        result = -1;
        break;
      }
    }
  }
  return result;
}

}  // namespace image
