// The flash chip model on its own: a geometry and a host file, no camera
// root, no fault rules, no trace.
#include "platform/sim/flash_device.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/sim_camera.h"

namespace {

using platform::sim::FlashDevice;
using platform::sim::Geometry;

// One erase block is 0x4000 bytes (16 KiB), so kSize is 64 KiB and holds blocks 0 to 3. Block 2
// covers bytes [0x8000, 0xC000).
constexpr uint32_t kBlock = 0x4000;
constexpr uint32_t kSubpage = 512;
constexpr uint32_t kSize = 4 * kBlock;

// Four 16 KiB blocks of 2 KiB pages written in 512-byte sub-pages, block 2
// bad; the NOR chip has the same blocks and takes single bytes.
Geometry nand_geometry() {
  // On the NAND chip, erases must cover whole 16 KiB blocks and programs whole 512-byte sub-pages.
  // A request that touches block 2 is refused as a whole.
  return {.type = platform::kMtdNandFlash,
          .erasesize = kBlock,
          .writesize = 2048,
          .oobsize = 64,
          .subpagesize = kSubpage,
          .bad = {2}};
}
// With writesize and subpagesize of 1, the NOR chip programs at any byte offset and any length.
// With an empty bad list, every block is usable.
Geometry nor_geometry() {
  return {.type = platform::kMtdNorFlash,
          .erasesize = kBlock,
          .writesize = 1,
          .subpagesize = 1,
          .bad = {}};
}

// Each value picks exactly one of the three FlashDevice calls in the switch below.
enum class Request { kErase, kProgram, kBadBlock };

// Bytes [offset, offset + length) that read `byte` after the request; every
// other byte keeps the device's first contents.
struct Span {
  // Spans are applied in order over a copy of the first contents, so a later span overwrites an
  // earlier one where they overlap.
  uint32_t offset;
  uint32_t length;
  char byte;
};

// Every field but case_name and request has a default, so a case names only what differs. A case
// with no `changed` expects the file untouched.
struct FlashCase {
  std::string case_name;
  bool nor = false;
  // Programming only clears bits, so the byte read back is `before & data`. For example, 0xF0 &
  // 0x3C gives 0x30, and 0x0F & 0x55 gives 0x05.
  char before = '\0';  // every byte of the device before the request
  Request request;
  uint32_t offset = 0;
  uint32_t length = 0;  // bytes erased or programmed
  char data = '\0';     // what a program writes into every byte
  // A torn request gets through half of what it covers. A four-block erase leaves blocks 0 and 1
  // erased, and a four-sub-page program writes only the first two sub-pages.
  bool torn = false;    // the power goes during the request
  bool read_only = false;
  // A torn program still returns the full length it was asked for. A program running past the end
  // returns only the bytes that fit: 4 of 8 at kSize - 4.
  long result = 0;  // erase: 0; program: bytes taken; bad block: 1 or 0; or -1
  int error = 0;    // errno when the result is -1
  std::vector<Span> changed = {};
};

// Each case gets a fresh temporary directory, and the device's host file "flash" lives in it.
class FlashDeviceTest : public ::testing::TestWithParam<FlashCase> {
 protected:
  // The result is read back from the host file rather than through the device, so only what
  // reached the file counts.
  std::string contents() { return dir_.read("flash"); }

  testing_support::TempDir dir_;
};

// The host file is filled with `before` and opened read-write. One request is made through a
// FlashDevice over it. Then the return value, errno and every byte of the file are checked against
// the case.
TEST_P(FlashDeviceTest, ChangesOnlyWhatTheChipWould) {
  const FlashCase& c = GetParam();
  dir_.write("flash", std::string(kSize, c.before));
  // A read-only case hands the device descriptor -1, with no file to write. The erase case expects
  // EACCES for this.
  const int fd = c.read_only ? -1 : ::open(dir_.file("flash").c_str(), O_RDWR | O_CLOEXEC);
  FlashDevice device(c.nor ? nor_geometry() : nand_geometry(), kSize, fd);
  const std::string data(c.length, c.data);

  // errno is cleared first, so a -1 result is checked against what the request itself set.
  errno = 0;
  long result = 0;
  switch (c.request) {
    case Request::kErase:
      result = device.erase(c.offset, c.length, c.torn);
      break;
    case Request::kProgram:
      result = device.program(data.data(), data.size(), c.offset, c.torn);
      break;
    case Request::kBadBlock:
      result = device.bad_block(c.offset);
      break;
  }
  EXPECT_EQ(result, c.result);
  if (c.result < 0) {
    EXPECT_EQ(errno, c.error);
  }
  // The expected image starts as kSize copies of `before`. Only the listed spans are painted over
  // it, so any stray write elsewhere fails the comparison.
  std::string expected(kSize, c.before);
  for (const Span& span : c.changed)
    expected.replace(span.offset, span.length, span.length, span.byte);
  EXPECT_EQ(contents(), expected);
}

// Each refusal leaves the file untouched. An erase of blocks 1 and 2 fails with EIO because block
// 2 is bad, and block 1 is not erased either. An offset of 512 is not block-aligned and gives
// EINVAL. Blocks 3 to 4 run past the four-block chip and also give EINVAL. A NAND program of 513
// bytes is not whole sub-pages (EINVAL). Sub-pages straddling blocks 1 and 2 give EIO. At kSize, a
// program fails with ENOSPC but a bad-block query fails with EINVAL. A query inside block 2
// returns 1, and a good or NOR block returns 0.
INSTANTIATE_TEST_SUITE_P(Flash, FlashDeviceTest,
                         ::testing::Values(
                             // Erasing.
                             FlashCase{.case_name = "EraseSetsEveryByteOfTheBlocks",
                                       .request = Request::kErase,
                                       .offset = 0,
                                       .length = 2 * kBlock,
                                       .changed = {{0, 2 * kBlock, '\xFF'}}},
                             FlashCase{.case_name = "EraseOverABadBlockChangesNothing",
                                       .request = Request::kErase,
                                       .offset = kBlock,
                                       .length = 2 * kBlock,
                                       .result = -1,
                                       .error = EIO},
                             FlashCase{.case_name = "EraseOfPartBlocks",
                                       .request = Request::kErase,
                                       .offset = kSubpage,
                                       .length = kBlock,
                                       .result = -1,
                                       .error = EINVAL},
                             FlashCase{.case_name = "EraseRunningPastTheEnd",
                                       .nor = true,
                                       .request = Request::kErase,
                                       .offset = 3 * kBlock,
                                       .length = 2 * kBlock,
                                       .result = -1,
                                       .error = EINVAL},
                             FlashCase{.case_name = "EraseAtTheEnd",
                                       .request = Request::kErase,
                                       .offset = kSize,
                                       .length = kBlock,
                                       .result = -1,
                                       .error = EINVAL},
                             FlashCase{.case_name = "TornEraseGetsThroughHalfTheBlocks",
                                       .nor = true,
                                       .request = Request::kErase,
                                       .offset = 0,
                                       .length = 4 * kBlock,
                                       .torn = true,
                                       .changed = {{0, 2 * kBlock, '\xFF'}}},
                             FlashCase{.case_name = "EraseWithoutAWritableFile",
                                       .request = Request::kErase,
                                       .offset = 0,
                                       .length = kBlock,
                                       .read_only = true,
                                       .result = -1,
                                       .error = EACCES},
                             // Programming.
                             FlashCase{.case_name = "NorProgramsAnyByteClearingBitsOnly",
                                       .nor = true,
                                       .before = '\xF0',
                                       .request = Request::kProgram,
                                       .offset = 3,
                                       .length = 5,
                                       .data = '\x3C',
                                       .result = 5,
                                       .changed = {{3, 5, '\x30'}}},
                             FlashCase{.case_name = "NandProgramOverOldDataKeepsTheirAnd",
                                       .before = '\x0F',
                                       .request = Request::kProgram,
                                       .offset = kSubpage,
                                       .length = kSubpage,
                                       .data = '\x55',
                                       .result = kSubpage,
                                       .changed = {{kSubpage, kSubpage, '\x05'}}},
                             FlashCase{.case_name = "NandProgramOfPartSubpages",
                                       .before = '\xFF',
                                       .request = Request::kProgram,
                                       .offset = 0,
                                       .length = kSubpage + 1,
                                       .result = -1,
                                       .error = EINVAL},
                             FlashCase{.case_name = "NandProgramIntoABadBlockChangesNothing",
                                       .before = '\xFF',
                                       .request = Request::kProgram,
                                       .offset = 2 * kBlock - kSubpage,
                                       .length = 2 * kSubpage,
                                       .result = -1,
                                       .error = EIO},
                             FlashCase{.case_name = "ProgramRunningPastTheEndIsCut",
                                       .nor = true,
                                       .before = '\xFF',
                                       .request = Request::kProgram,
                                       .offset = kSize - 4,
                                       .length = 8,
                                       .result = 4,
                                       .changed = {{kSize - 4, 4, '\0'}}},
                             FlashCase{.case_name = "ProgramAtTheEnd",
                                       .nor = true,
                                       .request = Request::kProgram,
                                       .offset = kSize,
                                       .length = 1,
                                       .result = -1,
                                       .error = ENOSPC},
                             FlashCase{.case_name = "TornProgramGetsThroughHalfTheBytes",
                                       .before = '\xFF',
                                       .request = Request::kProgram,
                                       .offset = 0,
                                       .length = 4 * kSubpage,
                                       .torn = true,
                                       .result = 4 * kSubpage,
                                       .changed = {{0, 2 * kSubpage, '\0'}}},
                             // Bad-block marks.
                             FlashCase{.case_name = "NandMarksItsBadBlock",
                                       .request = Request::kBadBlock,
                                       .offset = 2 * kBlock + kSubpage,
                                       .result = 1},
                             FlashCase{.case_name = "NandGoodBlock",
                                       .request = Request::kBadBlock,
                                       .offset = 3 * kBlock},
                             FlashCase{.case_name = "NandBadBlockQueryAtTheEnd",
                                       .request = Request::kBadBlock,
                                       .offset = kSize,
                                       .result = -1,
                                       .error = EINVAL},
                             FlashCase{.case_name = "NorHasNoBadBlocks",
                                       .nor = true,
                                       .request = Request::kBadBlock,
                                       .offset = 2 * kBlock}),
                         [](const auto& info) { return info.param.case_name; });

// A refusal names the device's host file whole, however long its path.
TEST(FlashDeviceLoadTest, RefusalNamesALongPathWhole) {
  // The root is its own temporary directory, not the fixture's, because this test loads a device
  // instead of building one.
  testing_support::TempDir root;
  // Three directory names of 200 characters each put the host path over 600 characters. The
  // message must still carry it complete.
  const std::string device =
      std::string(200, 'd') + "/" + std::string(200, 'e') + "/" + std::string(200, 'f') + "/mtd3";
  // 4608 is 4096 + 512 bytes: one whole 4096-byte erase block plus a partial one. The size check
  // is what refuses this device.
  root.write(device, std::string(4608, '\xFF'));
  // The geometry file sits beside the image under the device name plus ".geometry". It declares a
  // NOR chip with 4096-byte erase blocks, against which the 4608-byte size is judged.
  root.write(device + ".geometry", "type=nor\nerasesize=4096\n");
  // The error is expected to name this full host path, not the path relative to the root.
  const std::string host = root.file(device);
  // The test opens the descriptor itself and closes it after the call. The refused load is
  // therefore not relied on to close it.
  const int fd = ::open(host.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // The optional stays empty unless a load succeeds, and the error string is filled only on
  // refusal.
  std::optional<FlashDevice> loaded;
  std::string error;
  // load_flash_device reports refusal by returning -1 and writing the reason into `error`.
  EXPECT_EQ(platform::sim::load_flash_device(host, fd, false, &loaded, &error), -1);
  ::close(fd);
  // The message joins the full host path, the actual size and the erase size, in that order.
  EXPECT_EQ(error, host + ": size 4608 is not a whole number of 4096-byte erase blocks");
}

}  // namespace
