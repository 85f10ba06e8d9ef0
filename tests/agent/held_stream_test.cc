// The artifact on its way into update: the held bytes go out only after the
// whole artifact matched its SHA-256.
#include "agent/held_stream.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "image/image.h"

namespace {

// printf 'The quick brown fox jumps over the lazy dog' | sha256sum
constexpr char kFoxDigest[] = "d7a8fbb307d7809469ca9abcb0082e4f8d5651e46d3cdb762d02d0bf37c9e592";
// kFoxDigest is the SHA-256 of exactly these 43 bytes, as the command above shows.
const std::string kFox = "The quick brown fox jumps over the lazy dog";  // 43 bytes

using agent::HeldStream;

// writer() appends every byte HeldStream passes on to written_ and answers with write_result_, so
// a test can both see what went out and make the writer fail.
class HeldStreamTest : public ::testing::Test {
 protected:
  HeldStream::Writer writer() {
    return [this](const uint8_t* data, size_t size) {
      written_.append(reinterpret_cast<const char*>(data), size);
      return write_result_;
    };
  }
  int add(HeldStream& stream, const std::string& text) {
    return stream.add(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  }
  std::string written_;
  int write_result_ = 0;
};

// With 43 bytes announced and 10 held, 43 − 10 = 33 bytes go out while adding, whatever the piece
// size. The sizes 1, 7, 33 and 43 place the piece edges before, on and across byte 33. A matching
// digest then releases the last 10.
TEST_F(HeldStreamTest, HoldsTheLastBytesUntilTheDigestMatched) {
  // Given pieces that cross the held boundary, only the bytes before it pass early.
  for (size_t piece : {1u, 7u, 33u, 43u}) {
    SCOPED_TRACE(piece);
    written_.clear();
    HeldStream stream(kFox.size(), 10, writer());
    for (size_t at = 0; at < kFox.size(); at += piece)
      ASSERT_EQ(add(stream, kFox.substr(at, piece)), 0);
    EXPECT_EQ(written_, kFox.substr(0, 33));
    EXPECT_EQ(stream.finish(kFoxDigest), 0);
    EXPECT_EQ(written_, kFox);
  }
}

// A digest that differs in its first digit makes finish return -EBADMSG. The 10 held bytes are
// never written. digest() still reports what was computed, for the log.
TEST_F(HeldStreamTest, AnotherDigestKeepsTheHeldBytes) {
  HeldStream stream(kFox.size(), 10, writer());
  ASSERT_EQ(add(stream, kFox), 0);
  std::string other(kFoxDigest);
  other[0] = 'e';
  EXPECT_EQ(stream.finish(other), -EBADMSG);
  EXPECT_EQ(written_, kFox.substr(0, 33));
  EXPECT_EQ(stream.digest(), kFoxDigest);
}

// With the hold larger than the whole artifact, nothing at all goes out before the digest matched.
TEST_F(HeldStreamTest, AnArtifactSmallerThanTheHoldWaitsWhole) {
  HeldStream stream(kFox.size(), 4096, writer());
  ASSERT_EQ(add(stream, kFox), 0);
  EXPECT_EQ(written_, "");
  EXPECT_EQ(stream.finish(kFoxDigest), 0);
  EXPECT_EQ(written_, kFox);
}

// An image of one 4096-byte payload, then `trailer` bytes update never reads.
std::string image_with_trailer(size_t trailer) {
  // Only the kernel entry is set here: its payload starts right after the header and is 4096 bytes
  // long, so the image ends at kHeaderSize + 4096.
  image::ImageEntry entries[image::kEntryCount];
  entries[image::kEntryKer].offset = image::kHeaderSize;
  entries[image::kEntryKer].size = 4096;
  uint8_t header[image::kHeaderSize];
  image::encode_header(entries, header);
  return std::string(reinterpret_cast<const char*>(header), sizeof header) +
         std::string(4096, 'k') + std::string(trailer, 't');
}

// libsodium writes the hex in lower case and ends it with a terminator, hence the one extra byte
// in hex.
std::string sha256_hex(const std::string& bytes) {
  uint8_t digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  char hex[crypto_hash_sha256_BYTES * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
  return hex;
}

TEST_F(HeldStreamTest, BytesAfterTheImageMoveTheHoldIntoItsLastPayload) {
  // update stops reading at the last payload's end: held only at the
  // artifact's end, a damaged artifact would have installed whole.
  const std::string artifact = image_with_trailer(10000);
  // The hold of 100 bytes moves to end 100 bytes before image_end instead of 100 bytes before the
  // end of the artifact. Before finish, exactly image_end − 100 bytes have gone out, for each of
  // the three piece sizes.
  const size_t image_end = image::kHeaderSize + 4096;
  for (size_t piece : {1000u, 2048u, 5000u}) {
    SCOPED_TRACE(piece);
    written_.clear();
    HeldStream stream(artifact.size(), 100, writer());
    for (size_t at = 0; at < artifact.size(); at += piece)
      ASSERT_EQ(add(stream, artifact.substr(at, piece)), 0);
    EXPECT_EQ(written_, artifact.substr(0, image_end - 100));
    EXPECT_EQ(stream.finish(sha256_hex(artifact)), 0);
    EXPECT_EQ(written_, artifact);
  }
}

// A trailer 200 bytes longer than kMaxTrailer cannot be held. Once the header has been read,
// within the first 10000 bytes, add returns -EFBIG, and only the header has gone out.
TEST_F(HeldStreamTest, MoreAfterTheImageThanCanBeHeldIsRefusedAfterTheHeader) {
  const std::string artifact = image_with_trailer(HeldStream::kMaxTrailer + 200);
  HeldStream stream(artifact.size(), 100, writer());
  EXPECT_EQ(add(stream, artifact.substr(0, 10000)), -EFBIG);
  EXPECT_EQ(written_, artifact.substr(0, image::kHeaderSize));
}

// The announced size is enforced both ways.
TEST_F(HeldStreamTest, SizesOtherThanTheAnnouncedOneAreRefused) {
  HeldStream longer(kFox.size() - 1, 10, writer());
  // Here 42 bytes are announced and 43 given in one add. That add returns -EMSGSIZE before writing
  // anything.
  EXPECT_EQ(add(longer, kFox), -EMSGSIZE);
  EXPECT_EQ(written_, "");

  // Here 44 bytes are announced and 43 given. The hold of 10 lets 44 − 10 = 34 bytes out, and
  // finish then refuses the short artifact with -EMSGSIZE, even though the digest matches.
  HeldStream shorter(kFox.size() + 1, 10, writer());
  ASSERT_EQ(add(shorter, kFox), 0);
  EXPECT_EQ(shorter.finish(kFoxDigest), -EMSGSIZE);
  EXPECT_EQ(written_, kFox.substr(0, 34));
}

TEST_F(HeldStreamTest, TheWritersErrorEndsTheStream) {
  // A writer error is returned unchanged from add.
  write_result_ = -EPIPE;
  HeldStream stream(kFox.size(), 10, writer());
  EXPECT_EQ(add(stream, kFox), -EPIPE);
}

}  // namespace
