// The result codes of the gate, the installation, the NAND writer and the
// read-back: the integers the result log stores and the exit status carries
// (its low eight bits).
#pragma once

#include <cstdint>

namespace update {

// Why the compatibility gate refused an image.
enum class GateRefusal : int {
  // Not a regular file, not opened, or its header not read whole.
  kImageUnreadable = -1,
  // Not for this board: another processor family than the installed firmware,
  // or too old for the board's NAND flash chip.
  kNotForThisBoard = -15,
  // A version the camera's identity chip, lens, audio codec, sensor or camera
  // type does not run.
  kVersionNotForThisModel = -16,
  // The chip information could not be read from the identity chip.
  kChipInfoUnreadable = -19,
  // Not signed by the camera's keys, or a keyring that cannot be used.
  kUnauthenticImage = -20,
};

// The code as the gate returns it.
constexpr int code(GateRefusal refusal) { return static_cast<int>(refusal); }

// The result code of an image refused for its signature (exit status 236).
inline constexpr int kUnauthenticImage = code(GateRefusal::kUnauthenticImage);

// The installation's named failures.
enum class InstallFailure : int32_t {
  kHeaderNotRead = -1,
  // The image did not verify, changed before anything was written, has a
  // selected entry without a name, or holds a signed boot loader whose bytes
  // are not the signed ones.
  kVerifyFailed = -2,
  // The partition table or the MTD device table could not be read, the boot
  // variables do not name the running slot, or a target is the device of
  // something else.
  kBootConfigRefused = -4,
  kNoKernel = -9,
  kNoFileSystem = -10,
  // An image read from standard input (`-u -`): the stream ended before the
  // last payload did, its payloads are not in rising order of offset, it
  // sent nothing for the stall time, or a payload's bytes are not the ones
  // its CRC-32 (or signed digest) names. The boot variables stay as they are.
  kStreamEnded = -21,
  kStreamOutOfOrder = -22,
  kStreamStalled = -23,
  kStreamCorrupt = -24,
  kBootArgsNotStored = 18,
};

// The code as the driver returns it.
constexpr int32_t code(InstallFailure failure) { return static_cast<int32_t>(failure); }

// Result bits of a composed installation failure; the low eight bits carry
// the writer's or the read-back's code.
enum ResultBit : int32_t {
  kResultBootLoader = 0x100,
  kResultKernel = 0x200,
  kResultFileSystem = 0x400,
  kResultWriteStage = 0x800,  // the write failed, not the read-back
};

// Why writing a partition or reading it back failed. The two share one
// numbering: they share the device opening and the bad-block walk, and the
// driver composes either code into the low eight bits of its result.
enum class FlashFailure : int {
  // The image file is no longer the one judged, found on opening it, before
  // the erase: the partition is untouched.
  kImageChangedBeforeErase = -2,
  kEraseFailed = 1,
  kDeviceNotOpened = 2,
  kGetInfoFailed = 3,        // MEMGETINFO failed
  kGeometryNotAccepted = 4,  // not a NAND flash the writer handles
  kImageNotOpened = 5,       // also an image that is not a regular file
  kNotWholePages = 6,        // the payload is not whole pages and `pad` is 0
  kDoesNotFit = 7,           // does not fit (or 2^31 bytes or more)
  kBadBlockQueryFailed = 8,
  kImageReadFailed = 9,    // short read or read error on the image
  kShortWrite = 10,        // short write on the device
  kEndedEarly = 11,        // the device or the image ended before the payload did
  kPageNotRead = 12,       // read back: a page not read whole
  kDeviceEndedFirst = 13,  // read back: the device ended before the payload did
  kChecksumDiffers = 14,
  kNotAPartitionName = 15,  // the row's name is not a partition name
  // The image file is no longer the one judged, found by the driver once the
  // partition is written: it holds what was read. 16 is the code the
  // read-back leaves unused, so composed with the partition bit it reads as
  // a failed check.
  kImageChanged = 16,
  // The partition's record could not be stored; with the write-stage bit,
  // the planned records could not be marked incomplete before the first
  // erase, and nothing was erased.
  kRecordNotStored = 17,
  kDigestMismatch = 19,  // the bytes on flash are not the signed ones
};

// The code as the writer, the read-back and the driver return it.
constexpr int code(FlashFailure failure) { return static_cast<int>(failure); }

}  // namespace update
