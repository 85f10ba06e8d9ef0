/*
 * Runs the mkupfw packing tool as a separate program and inspects the images it writes byte by
 * byte. An image is a 2048-byte header of seven 80-byte entries (index 0 to 6), followed by each
 * given payload padded with 0xFF to a multiple of 2048, in index order. Bytes 560 to 2047 are zero
 * in an unsigned image; a signed one carries a block tagged UPFWSIG1 there, with the security
 * version and a 64-byte signature at 808 over the 808 bytes before it. The tests cover packing,
 * dating, refused arguments, signing in one step or through openssl, and the verify report.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "image/crc32.h"
#include "image/signature.h"
#include "tests/support/sim_camera.h"
#include "tests/support/test_keys.h"

namespace {

using testing_support::kReleaseKey;

using testing_support::run_program;
using testing_support::TempDir;

// Reads four bytes at `at` as a little-endian uint32. Each char goes through uint8_t first so that
// bytes of 0x80 and up are not sign-extended into the high bits. Example: bytes 04 03 02 01 read
// as 0x01020304. The caller must keep at + 3 inside the string.
uint32_t le32(const std::string& bytes, size_t at) {
  return static_cast<uint32_t>(static_cast<uint8_t>(bytes[at])) |
         static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + 1])) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + 2])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + 3])) << 24;
}

// One 80-byte header entry, decoded: six uint32 fields at offsets 0 to 20, a 52-byte name field at
// 24 and the CRC at 76.
struct Entry {
  uint32_t offset, size, version, addr, flag, date;
  // A name that fills all 52 bytes has no zero, so find returns npos and substr keeps the whole
  // field.
  std::string name;  // up to the first zero of the field
  uint32_t crc;
};

// Entry k starts at k * 80, so entry 6 spans bytes 480 to 559, and the seven entries end at 560,
// where the rest of the header begins.
Entry entry_at(const std::string& image, int k) {
  size_t at = static_cast<size_t>(k) * 80;
  std::string field = image.substr(at + 24, 52);
  return {le32(image, at),
          le32(image, at + 4),
          le32(image, at + 8),
          le32(image, at + 12),
          le32(image, at + 16),
          le32(image, at + 20),
          field.substr(0, field.find('\0')),
          le32(image, at + 76)};
}

// Runs the tool with the temporary directory's path given alongside the arguments, so that
// relative names such as out.bin are found there by dir.read and dir.exists.
testing_support::ProgramResult mkupfw(const TempDir& dir, const std::vector<std::string>& args) {
  return run_program(MKUPFW_BINARY, args, "", dir.path());
}

TEST(MkupfwTest, PacksPaddedPayloadsInIndexOrder) {
  TempDir dir;
  const std::string ker(3000, 'k');  // padded to 4096
  const std::string fs(2048, 's');   // already aligned: no padding
  // The literal is split because \x takes every hex digit that follows it: written as one piece,
  // \x7fE would be read as a single escape.
  const std::string cmd =
      "\x7f"
      "ELF";  // padded to 2048
  dir.write("ker", ker);
  dir.write("fs", fs);
  dir.write("cmd", cmd);

  // The entries are given out of index order, one with --entry and the rest with -e, yet the
  // payloads are laid out by index: ker (3000 bytes) at 2048 padded to 4096, fs (2048) at 6144
  // unpadded, cmd (4 bytes) at 8192 padded to 2048. Entry 6 names no FILE, so it has no payload.
  auto result = mkupfw(dir, {"-o", "out.bin", "--entry", "3:cmd:0.1.0.2:cmd:2022/3/4:0:1", "-e",
                             "1:ker:4.2.2.10:ker:2022/3/4:0x80008000", "-e",
                             "2:fs:40.7.0.80:fs:2022/3/4:0:1", "-e", "6:tool:0.0.1.0"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  const std::string image = dir.read("out.bin");
  // The header plus the three padded payloads, 10240 bytes; entry 6 adds nothing.
  ASSERT_EQ(image.size(), 2048u + 4096 + 2048 + 2048);

  const struct {
    int index;
    const char* name;
    uint32_t offset, size, version, addr, flag;
    std::string payload;
  } expected[] = {
      {1, "ker", 2048, 4096, 0x0402020A, 0x80008000, 0, ker},
      {2, "fs", 6144, 2048, 0x28070050, 0, 1, fs},
      {3, "cmd", 8192, 2048, 0x00010002, 0, 1, cmd},
  };
  for (const auto& want : expected) {
    SCOPED_TRACE(want.name);
    Entry e = entry_at(image, want.index);
    EXPECT_EQ(e.name, want.name);
    EXPECT_EQ(e.offset, want.offset);
    EXPECT_EQ(e.size, want.size);
    EXPECT_EQ(e.version, want.version);
    EXPECT_EQ(e.addr, want.addr);
    EXPECT_EQ(e.flag, want.flag);
    // All three entries are dated 2022/3/4: the year 0x07E6 in the top 16 bits, then a month byte
    // of 3 and a day byte of 4.
    EXPECT_EQ(e.date, 0x07E60304u);
    std::string stored = image.substr(e.offset, e.size);
    // The padding is 0xFF up to the entry's recorded size.
    std::string padded = want.payload + std::string(e.size - want.payload.size(), '\xFF');
    EXPECT_EQ(stored, padded);
    // The CRC covers the padding too, computed with image::crc32 starting from 0.
    EXPECT_EQ(e.crc, image::crc32(0, padded.data(), padded.size()));
  }

  Entry tool = entry_at(image, 6);
  EXPECT_EQ(tool.name, "tool");
  EXPECT_EQ(tool.version, 0x00000100u);
  // An entry with no FILE keeps only its name and version. Its offset, size, address, flag, date
  // and CRC must all be zero, which is checked at once by OR-ing them.
  EXPECT_EQ(tool.offset | tool.size | tool.addr | tool.flag | tool.date | tool.crc, 0u);
  // The name field is zero past the name, unused entries and the reserved
  // area are zero throughout.
  EXPECT_EQ(image.substr(6 * 80 + 24 + 4, 48), std::string(48, '\0'));
  // Indexes 0, 4 and 5 were never given, so their 80 bytes stay zero.
  for (int unused : {0, 4, 5}) EXPECT_EQ(image.substr(unused * 80, 80), std::string(80, '\0'));
  // 560 + 1488 = 2048: everything from the end of entry 6 to the end of the header is zero in an
  // unsigned image.
  EXPECT_EQ(image.substr(560, 1488), std::string(1488, '\0'));
}

// A payload given no date is dated by SOURCE_DATE_EPOCH's day, so that a
// reproducible build packs the same image; one that is not a count of
// seconds is refused.
TEST(MkupfwTest, PayloadsWithoutADateTakeSourceDateEpoch) {
  TempDir dir;
  dir.write("ker", "k");
  // Epoch 0 falls on 1970/1/1, which packs as 0x07B20101. The two 2022 values are 86399 seconds
  // apart and land on the same day. The last three values are not counts of seconds and must be
  // refused.
  const struct {
    const char* epoch;
    int status;
    uint32_t date;
  } cases[] = {
      {"1646352000", 0, 0x07E60304},  // 2022-03-04 00:00 UTC
      {"1646438399", 0, 0x07E60304},  // its last second
      {"0", 0, 0x07B20101},          {"soon", 2, 0}, {"-5", 2, 0}, {"", 2, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.epoch);
    // The old output is removed first, so that a previous case's image cannot satisfy the check
    // that a refused case writes nothing.
    std::remove(dir.file("out.bin").c_str());
    // The tool is run through /bin/sh so that SOURCE_DATE_EPOCH is set for the tool alone, with
    // the value single-quoted. Entry 2 reuses the file ker but carries its own date.
    const auto result = testing_support::run_host_program(
        "/bin/sh",
        {"-c", "SOURCE_DATE_EPOCH='" + std::string(c.epoch) + "' " +
                   testing_support::target_command(MKUPFW_BINARY) +
                   " -o out.bin -e 1:ker:4.2.2.10:ker -e 2:fs:40.7.0.80:ker:2021/1/2"},
        "", dir.path());
    ASSERT_EQ(result.status, c.status) << result.err;
    if (c.status != 0) {
      // A refusal exits 2, names the variable in its message and leaves no image.
      EXPECT_NE(result.err.find("SOURCE_DATE_EPOCH"), std::string::npos) << result.err;
      EXPECT_FALSE(dir.exists("out.bin"));
      continue;
    }
    const std::string image = dir.read("out.bin");
    EXPECT_EQ(entry_at(image, 1).date, c.date);
    // 2021/1/2 packs as 0x07E50102 whatever the epoch is.
    EXPECT_EQ(entry_at(image, 2).date, 0x07E50102u);  // its own date stays
  }
}

TEST(MkupfwTest, WithoutEntriesWritesAZeroHeader) {
  TempDir dir;
  auto result = mkupfw(dir, {"-o", "out.bin"});
  ASSERT_EQ(result.status, 0) << result.err;
  // With no entries, the image is the 2048-byte header alone, all zero.
  EXPECT_EQ(dir.read("out.bin"), std::string(2048, '\0'));
}

TEST(MkupfwTest, HelpDescribesTheEntrySyntax) {
  TempDir dir;
  auto result = mkupfw(dir, {"--help"});
  EXPECT_EQ(result.status, 0);
  // The brackets nest, so each optional field needs every field before it; a DATE after an empty
  // FILE is refused in the next test.
  EXPECT_NE(result.out.find("INDEX:NAME:VERSION[:FILE[:DATE[:ADDR[:FLAG]]]]"), std::string::npos);
  EXPECT_EQ(result.err, "");
}

TEST(MkupfwTest, RejectsBadInputWithoutWritingAnImage) {
  // A 52-character NAME would fill the whole name field, leaving no room for the zero after it.
  // Each VERSION part must fit in a byte. 0x100000000 is 2^32, one past a uint32. --sign and
  // --key-id-of cannot both be given, and each one checks which kind of PEM it was handed.
  const struct {
    const char* label;
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {"no output", {"-e", "1:ker:1.2.3.4"}, "no output file given"},
      {"option without argument", {"-o"}, "needs an argument"},
      {"unknown option", {"-o", "out.bin", "--frobnicate"}, "unknown option --frobnicate"},
      {"stray argument", {"-o", "out.bin", "payload"}, "unexpected argument"},
      {"index out of range", {"-o", "out.bin", "-e", "7:x:1.2.3.4"}, "INDEX must be 0 to 6"},
      {"index twice", {"-o", "out.bin", "-e", "1:a:1.2.3.4", "-e", "1:b:1.2.3.4"}, "given twice"},
      {"too few fields", {"-o", "out.bin", "-e", "1:ker"}, "expected INDEX:NAME:VERSION"},
      {"empty name", {"-o", "out.bin", "-e", "1::1.2.3.4"}, "NAME must have"},
      {"name of 52",
       {"-o", "out.bin", "-e", "1:" + std::string(52, 'n') + ":1.2.3.4"},
       "NAME must have"},
      {"version byte 256", {"-o", "out.bin", "-e", "1:ker:1.2.3.256"}, "VERSION must be"},
      {"version of three", {"-o", "out.bin", "-e", "1:ker:1.2.3"}, "VERSION must be"},
      {"month 13", {"-o", "out.bin", "-e", "1:ker:1.2.3.4:p:2022/13/1"}, "DATE must be"},
      {"negative addr", {"-o", "out.bin", "-e", "1:ker:1.2.3.4:p:2022/3/4:-1"}, "ADDR must be"},
      {"flag past 32 bits",
       {"-o", "out.bin", "-e", "1:ker:1.2.3.4:p:2022/3/4:0:0x100000000"},
       "FLAG must be"},
      {"date without file", {"-o", "out.bin", "-e", "1:ker:1.2.3.4::2022/3/4"}, "need a FILE"},
      {"missing file", {"-o", "out.bin", "-e", "1:ker:1.2.3.4:absent"}, "cannot read \"absent\""},
      {"empty file", {"-o", "out.bin", "-e", "1:ker:1.2.3.4:empty"}, "\"empty\" is empty"},
      {"two signers",
       {"-o", "out.bin", "--sign", "key.pem", "--key-id-of", "pub.pem"},
       "exclude each other"},
      {"public key to sign with", {"-o", "out.bin", "--sign", "pub.pem"}, "no Ed25519 private key"},
      {"private key as key id", {"-o", "out.bin", "--key-id-of", "key.pem"}, "not an Ed25519"},
      {"signing input alone", {"-o", "out.bin", "--signing-input", "tbs"}, "needs --key-id-of"},
      {"version without key", {"-o", "out.bin", "--security-version", "2"}, "needs --sign"},
      {"version not a number",
       {"-o", "out.bin", "--sign", "key.pem", "--security-version", "two"},
       "bad security version"},
      // The camera's floor file is decimal only: so is what mkupfw takes.
      {"version in hex",
       {"-o", "out.bin", "--sign", "key.pem", "--security-version", "0x10"},
       "bad security version"},
      {"verify with entries",
       {"-e", "1:ker:1.2.3.4", "--verify", "pub.pem", "out.bin"},
       "take only an IMAGE"},
      {"signature of 63 bytes", {"--insert-signature", "p", "out.bin"}, "not a 64-byte"},
  };
  // Each case gets a fresh directory holding a payload p, an empty file, and the release key's
  // private and public PEM. Key errors therefore come from the kind of key, not from a missing
  // file.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    dir.write("p", "payload");
    dir.write("empty", "");
    dir.write("key.pem", kReleaseKey.private_pem);
    dir.write("pub.pem", kReleaseKey.public_pem);
    auto result = mkupfw(dir, c.args);
    // Bad input exits 2 with a message starting "mkupfw: ", and out.bin must not exist afterwards,
    // even in cases where -o was parsed.
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.err.rfind("mkupfw: ", 0), 0u) << result.err;
    EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
    EXPECT_FALSE(dir.exists("out.bin"));
  }
}

TEST(MkupfwTest, SignedImagesInteroperateWithOpenssl) {
  // Signing here or with openssl through the signing input gives one image,
  // and openssl accepts the signature over the first 808 bytes.
  TempDir dir;
  dir.write("key.pem", kReleaseKey.private_pem);
  dir.write("pub.pem", kReleaseKey.public_pem);
  dir.write("ker", std::string(3000, 'k'));
  dir.write("fs", std::string(5000, 's'));
  const std::vector<std::string> entries = {"-e", "1:ker:1.2.3.4:ker", "-e", "2:fs:40.7.0.80:fs"};
  // Puts the same two entries after the given options, so both images pack the same payloads.
  auto args = [&](std::vector<std::string> more) {
    more.insert(more.end(), entries.begin(), entries.end());
    return more;
  };
  ASSERT_EQ(
      mkupfw(dir, args({"-o", "a.bin", "--sign", "key.pem", "--security-version", "3"})).status, 0);
  const std::string signed_here = dir.read("a.bin");
  // Signing in one step writes the UPFWSIG1 tag at 560 and the security version, little-endian, at
  // 568.
  EXPECT_EQ(signed_here.substr(560, 8), "UPFWSIG1");
  EXPECT_EQ(le32(signed_here, 568), 3u);

  // The build machine's shell and openssl, also when the test runs emulated.
  auto sh = [&](const std::string& command) {
    // Runs the command in the test's directory; std::system returns 0 only when the command exits
    // 0.
    return std::system(("cd '" + dir.path() + "' && " + command).c_str());
  };
  // tail -c +809 counts from 1, so it starts at byte offset 808, where the 64-byte signature lies;
  // openssl checks that signature against the 808 bytes before it.
  auto openssl =
      sh("head -c 808 a.bin > tbs && tail -c +809 a.bin | head -c 64 > sig && "
         "openssl pkeyutl -verify -rawin -pubin -inkey pub.pem -in tbs -sigfile sig");
  EXPECT_EQ(openssl, 0);

  // Given only the public key, the tool writes the signing input to t2 and leaves the signature
  // field zero.
  ASSERT_EQ(mkupfw(dir, args({"-o", "b.bin", "--key-id-of", "pub.pem", "--signing-input", "t2",
                              "--security-version", "3"}))
                .status,
            0);
  EXPECT_EQ(dir.read("b.bin").substr(808, 64), std::string(64, '\0'));
  // openssl makes the signature over t2 outside the tool, using the private key.
  ASSERT_EQ(sh("openssl pkeyutl -sign -rawin -inkey key.pem -in t2 -out s2"), 0);
  auto inserted = mkupfw(dir, {"--insert-signature", "s2", "b.bin"});
  ASSERT_EQ(inserted.status, 0) << inserted.err;
  // Ed25519 signatures are deterministic, so inserting openssl's signature must give back the
  // one-step image byte for byte. That requires t2 to hold the same 808 bytes that a.bin signs.
  EXPECT_EQ(dir.read("b.bin"), signed_here);

  auto verified = mkupfw(dir, {"--verify", "pub.pem", "b.bin"});
  EXPECT_EQ(verified.status, 0);
  // The report gives the key id and the security version, then the signature result, then one
  // digest line per packed entry in index order.
  EXPECT_EQ(verified.out,
            "b.bin: key 64d08ae62003ebe0, security version 3\n"
            "b.bin: signature valid\n"
            "b.bin: entry 1 (ker): digest matches\n"
            "b.bin: entry 2 (fs): digest matches\n");
}

// A PEM for a public key other than the release key, built from a fixed byte pattern.
std::string image_other_public_key() { return image::public_key_pem(image::PublicKey{1, 2, 3}); }

TEST(MkupfwTest, VerifyTellsWhatDoesNotMatch) {
  TempDir dir;
  dir.write("key.pem", kReleaseKey.private_pem);
  dir.write("other.pem", image_other_public_key());
  dir.write("ker", std::string(3000, 'k'));
  ASSERT_EQ(mkupfw(dir, {"-o", "a.bin", "--sign", "key.pem", "-e", "1:ker:1.2.3.4:ker"}).status, 0);
  std::string image = dir.read("a.bin");
  // Offset 2058 lies 10 bytes into entry 1's payload, which starts right after the 2048-byte
  // header; the header itself is left as signed.
  image[2048 + 10] = 'X';  // a payload byte
  dir.write("a.bin", image);
  dir.write("pub.pem", kReleaseKey.public_pem);
  auto changed = mkupfw(dir, {"--verify", "pub.pem", "a.bin"});
  // A mismatch exits 1, and the report names the entry whose digest differs.
  EXPECT_EQ(changed.status, 1);
  EXPECT_NE(changed.out.find("a.bin: entry 1 (ker): digest does not match\n"), std::string::npos);

  auto stranger = mkupfw(dir, {"--verify", "other.pem", "a.bin"});
  EXPECT_EQ(stranger.status, 1);
  // other.pem is the only key given, and the image's key id matches none of the given keys.
  EXPECT_NE(stranger.out.find("a.bin: key not in the given keys\n"), std::string::npos);

  ASSERT_EQ(mkupfw(dir, {"-o", "plain.bin", "-e", "1:ker:1.2.3.4:ker"}).status, 0);
  auto plain = mkupfw(dir, {"--verify", "pub.pem", "plain.bin"});
  EXPECT_EQ(plain.status, 1);
  // An unsigned image gets this single line and exit status 1, not the 2 used for bad arguments.
  EXPECT_EQ(plain.out, "plain.bin: not signed\n");
}

}  // namespace
