// Any bytes as a streamed image (`update -u -`), through a file opened as
// the stream's descriptor: the reader never runs past the end, a header it
// lets through has its payloads in order, and each payload's check agrees
// with the CRC-32 of the bytes really at its place.
#include <fcntl.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "image/crc32.h"
#include "image/image.h"
#include "update/result.h"
#include "update/stream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzing::write_file("dev/shm/stream.bin", data, size);
  fuzzing::Camera camera;
  const int fd = camera.sim.open("/dev/shm/stream.bin", O_RDONLY);
  if (fd < 0) fuzzing::broken("cannot open the stream");
  update::ImageStream stream(camera.sim, fd, 1);
  const int32_t ended = update::code(update::InstallFailure::kStreamEnded);

  uint8_t raw[image::kHeaderSize];
  const size_t got = stream.read(raw, sizeof raw);
  if (got != (size < sizeof raw ? size : sizeof raw))
    fuzzing::broken("header read the wrong length");
  if (got < sizeof raw) {
    if (stream.failure() != ended) fuzzing::broken("a short header did not end the stream");
    camera.sim.close(fd);
    return 0;
  }
  image::ImageHeader header;
  image::decode_header(raw, &header);

  // The order rule, restated from the entries.
  uint64_t end = image::kHeaderSize;
  bool ordered = true;
  for (const image::ImageEntry& e : header.entries) {
    if (!e.has_payload()) continue;
    if (e.offset < end) ordered = false;
    end = static_cast<uint64_t>(e.offset) + e.size;
  }
  const int32_t order = update::check_stream_order(camera.sim, header);
  if ((order == 0) != ordered) fuzzing::broken("order check disagrees with the entries");
  if (order != 0) {
    camera.sim.close(fd);
    return 0;
  }

  // Every payload given in turn as a row, as the installation would.
  update::StreamSource source(camera.sim, stream, header);
  std::vector<uint8_t> buffer;
  for (const image::ImageEntry& e : header.entries) {
    if (!e.has_payload() || e.size > size) continue;
    update::UpdatePlanRow row = {};
    row.offset = e.offset;
    row.size = e.size;
    row.signed_payload = false;
    if (source.open(row) != 0) {
      if (source.failure() == 0) fuzzing::broken("open failed without a failure");
      break;
    }
    buffer.assign(e.size, 0);
    const ssize_t n = source.read(buffer.data(), buffer.size());
    if (n < 0 || static_cast<size_t>(n) > buffer.size()) fuzzing::broken("read gave a bad length");
    const bool whole = static_cast<uint64_t>(e.offset) + e.size <= size;
    if (whole != (static_cast<size_t>(n) == e.size))
      fuzzing::broken("read length disagrees with the input");
    if (!whole) {
      if (source.failure() != ended) fuzzing::broken("a short payload did not end the stream");
      break;
    }
    if (std::memcmp(buffer.data(), data + e.offset, e.size) != 0)
      fuzzing::broken("payload bytes are not the input's");
    const bool matches = image::crc32(0, data + e.offset, e.size) == e.crc32;
    if ((source.check_given(row) == 0) != matches)
      fuzzing::broken("payload check disagrees with its CRC");
    if (!matches) break;
  }
  if (stream.position() > size) fuzzing::broken("read past the end of the stream");
  source.finish();
  if (stream.position() > size) fuzzing::broken("read past the end of the stream");
  camera.sim.close(fd);
  return 0;
}
