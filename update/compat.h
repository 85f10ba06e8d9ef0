// The hardware compatibility gate run before unpacking or installing.
#pragma once

#include "bootenv/bootenv.h"
#include "image/image.h"
#include "platform/platform.h"

namespace update {

// 0 when the image may be used; otherwise a refusal code, with its text in
// `message`. Anything but a regular file is refused (-1) without waiting on
// it. Once the header is read, *judged holds it with the file's identity, for
// the listing, unpacking and installation to hold to.
int check_compatibility(platform::Platform& platform, bootenv::EnvStore& env, const char* path,
                        char (&message)[256], image::ImageRecord* judged);
int check_compatibility(platform::Platform& platform, bootenv::EnvStore& env, const char* path,
                        char (&message)[256]);

}  // namespace update
