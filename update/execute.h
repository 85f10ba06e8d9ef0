// Carrying out an installation's plan: each planned row written from its
// payload source, read back from the flash and recorded.
#pragma once

#include <cstdint>

#include "bootcfg/part_table.h"
#include "bootenv/bootenv.h"
#include "image/image.h"
#include "platform/platform.h"
#include "update/payload.h"
#include "update/plan.h"
#include "update/progress.h"

namespace update {

// Writes each planned row in index order from `image`, reads it back and
// stores its record in *table and the environment: 0, or the composed code
// of the first row that failed (writer code | kResultWriteStage | role bit,
// or read-back code | role bit); kVerifyFailed when a signed boot loader's
// bytes are not the signed ones, or the image proved not to be the judged
// one, before anything was written.
//
// A boot loader of a signed image is held whole in memory and checked
// before its partition is erased, then written from memory. This is the one
// place that holds the image to the judged file once its bytes are used:
// after each row is written (a changed file is FlashFailure::kImageChanged |
// the row's bit, its record not stored) and once more before the caller
// switches the boot variables.
int32_t execute_plan(platform::Platform& platform, bootenv::EnvStore& env,
                     const image::ImageHeader& header, const UpdatePlan& plan, PayloadSource& image,
                     bootcfg::PartTable* table, Progress* progress);

}  // namespace update
