// mkcamera's file contents, made in-process: the edges of the environment copy
// that a command line cannot reach cheaply.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "image/crc32.h"
#include "tools/mkcamera/contents.h"
#include "tools/mkcamera/options.h"

namespace {

constexpr size_t kCopySize = 0x40000;
constexpr size_t kDataSize = kCopySize - 5;

struct FitCase {
  const char* name;
  mkcamera::Variables vars;
  bool fits;
};

class EnvironmentCopyFitTest : public ::testing::TestWithParam<FitCase> {};

// Every entry keeps its NUL and the list its closing NUL: a list that fills the
// data area to the last byte fits, one byte more does not.
TEST_P(EnvironmentCopyFitTest, FillsTheDataAreaExactlyOrRefuses) {
  const FitCase& c = GetParam();
  if (!c.fits) {
    EXPECT_THROW(mkcamera::environment_copy(c.vars, 7, false), mkcamera::BadInput);
    return;
  }
  const std::vector<uint8_t> copy = mkcamera::environment_copy(c.vars, 7, false);
  ASSERT_EQ(copy.size(), kCopySize);
  const uint32_t crc = image::crc32(0, copy.data() + 5, kDataSize);
  EXPECT_EQ(copy[0], static_cast<uint8_t>(crc));
  EXPECT_EQ(copy[1], static_cast<uint8_t>(crc >> 8));
  EXPECT_EQ(copy[2], static_cast<uint8_t>(crc >> 16));
  EXPECT_EQ(copy[3], static_cast<uint8_t>(crc >> 24));
  EXPECT_EQ(copy[4], 7);
  size_t at = 5;
  for (const auto& [name, value] : c.vars) {
    const std::string entry = name + "=" + value;
    ASSERT_EQ(std::string(reinterpret_cast<const char*>(copy.data() + at), entry.size()), entry);
    EXPECT_EQ(copy[at + entry.size()], 0);
    at += entry.size() + 1;
  }
  EXPECT_EQ(copy[at], 0) << "the list's closing NUL";
}

// "a=" plus the value, its NUL and the closing NUL: a value of kDataSize - 4
// bytes fills the area.
INSTANTIATE_TEST_SUITE_P(
    Cases, EnvironmentCopyFitTest,
    ::testing::Values(FitCase{.name = "Empty", .vars = {}, .fits = true},
                      FitCase{.name = "OneEntryFillsTheArea",
                              .vars = {{"a", std::string(kDataSize - 4, 'v')}},
                              .fits = true},
                      FitCase{.name = "OneEntryOneByteOver",
                              .vars = {{"a", std::string(kDataSize - 3, 'v')}},
                              .fits = false},
                      FitCase{.name = "LastOfTwoFillsTheArea",
                              .vars = {{"a", "x"}, {"b", std::string(kDataSize - 4 - 4, 'v')}},
                              .fits = true},
                      FitCase{.name = "LastOfTwoOneByteOver",
                              .vars = {{"a", "x"}, {"b", std::string(kDataSize - 4 - 3, 'v')}},
                              .fits = false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
