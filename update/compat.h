// The hardware compatibility gate run before unpacking or installing.
#pragma once

#include <string>

#include "bootenv/bootenv.h"
#include "image/image.h"
#include "image/keyring.h"
#include "platform/platform.h"
#include "update/result.h"

namespace update {

// What other software on the camera leaves under /tmp for the gate: the
// first at most 32 bytes of each file, up to a zero byte; empty when it is
// missing or not a regular file.
struct GateFiles {
  std::string sensor;  // /tmp/sensor_type
  std::string codec;   // /tmp/codec_type
  // The errno the reads left (0: none failed). The gate's later refusals
  // are reported perror-style with what errno holds, as when it reads the
  // files in place.
  int error = 0;
};

// Read by a run before it writes anything under /tmp, so nothing the run
// writes there can be what the gate judges by.
GateFiles read_gate_files(platform::Platform& platform);

// 0 when the image may be used; otherwise a GateRefusal code, with its text
// in `message`. Anything but a regular file is refused (kImageUnreadable)
// without waiting on it. Once the header is read, *judged holds it with the file's identity, for
// the listing, unpacking and installation to hold to.
//
// With a `trust` that requires signatures, the header's signature is judged
// first, on the very bytes the gate then reads, and an image the camera's
// keys did not sign (or a keyring that cannot be used) is refused with
// kUnauthenticImage and the reason in `message`, before the gate prints or
// stores anything; *judged then notes that its digests are to be enforced.
// Without `files` the gate reads them itself.
int check_compatibility(platform::Platform& platform, bootenv::EnvStore& env, const char* path,
                        char (&message)[256], image::ImageRecord* judged,
                        const image::Trust* trust = nullptr, const GateFiles* files = nullptr);
int check_compatibility(platform::Platform& platform, bootenv::EnvStore& env, const char* path,
                        char (&message)[256]);
// The same for an image read from a stream, judged by its header alone.
int check_stream_compatibility(platform::Platform& platform, bootenv::EnvStore& env,
                               const uint8_t (&header)[image::kHeaderSize], char (&message)[256],
                               image::ImageRecord* judged, const image::Trust* trust = nullptr,
                               const GateFiles* files = nullptr);

}  // namespace update
