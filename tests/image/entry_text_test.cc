// The console texts of versions, dates and sizes at the edges of their
// 32-bit words, where a short buffer or a signed conversion would show.
#include "image/entry_text.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

struct TextCase {
  const char* name;
  // Maps one 32-bit word to its console text; wrapping the free functions in lambdas lets one
  // table mix versions, dates and both size forms.
  std::function<image::Text(uint32_t)> text;
  uint32_t word;
  const char* expected;
};

class EntryTextTest : public testing::TestWithParam<TextCase> {};

TEST_P(EntryTextTest, ReadsAsOnTheConsole) {
  const TextCase& c = GetParam();
  // EXPECT_STREQ compares up to the first NUL, so a text with a stray terminator would end early
  // and fail.
  EXPECT_STREQ(c.text(c.word).c_str(), c.expected);
}

const auto kVersion = [](uint32_t word) { return image::version_text(word); };
const auto kDate = [](uint32_t word) { return image::date_text(word); };
// Size in whole KiB, rounded down: 0x7FF is 2047 bytes and 2047 / 1024 = 1; 0xFFFFFFFF / 1024 =
// 4194303.
const auto kKib = [](uint32_t word) { return image::size_text(word, image::SizeForm::kKib); };
const auto kBytesAndKib = [](uint32_t word) {
  // The exact byte count as eight hex digits, then the KiB figure in parentheses.
  return image::size_text(word, image::SizeForm::kBytesAndKib);
};

INSTANTIATE_TEST_SUITE_P(
    Words, EntryTextTest,
    testing::Values(
        TextCase{.name = "VersionZero", .text = kVersion, .word = 0, .expected = "0.0.0.0"},
        TextCase{.name = "VersionTopByteFirst",
                 .text = kVersion,
                 .word = 0x28070050,
                 .expected = "40.7.0.80"},
        TextCase{.name = "VersionAllOnes",
                 .text = kVersion,
                 .word = 0xFFFFFFFF,
                 .expected = "255.255.255.255"},
        TextCase{.name = "DateZero", .text = kDate, .word = 0, .expected = "0/0/0"},
        TextCase{.name = "Date", .text = kDate, .word = 0x07E60304, .expected = "2022/3/4"},
        TextCase{
            .name = "DateAllOnes", .text = kDate, .word = 0xFFFFFFFF, .expected = "65535/255/255"},
        TextCase{.name = "KibRoundsDown", .text = kKib, .word = 0x7FF, .expected = "1 K"},
        TextCase{.name = "KibAllOnes", .text = kKib, .word = 0xFFFFFFFF, .expected = "4194303 K"},
        TextCase{.name = "BytesAndKibZero",
                 .text = kBytesAndKib,
                 .word = 0,
                 .expected = "0x00000000 (0 K)"},
        TextCase{.name = "BytesAndKibAllOnes",
                 .text = kBytesAndKib,
                 .word = 0xFFFFFFFF,
                 .expected = "0xFFFFFFFF (4194303 K)"}),
    [](const testing::TestParamInfo<TextCase>& info) { return std::string(info.param.name); });

// A date survives the trip through its word, at the largest numbers too.
TEST(DateWordTest, EncodesWhatItDecodes) {
  // Decoding and re-encoding gives back the same word for zero, a real date and all ones, so no
  // field is clipped or sign-extended.
  for (uint32_t word : {0u, 0x07E60304u, 0xFFFFFFFFu})
    EXPECT_EQ(image::encode_date(image::decode_date(word)), word) << std::hex << word;
}

}  // namespace
