// Numeric option arguments, read as the 32-bit camera reads them whatever
// the width of the host's unsigned long.
#include "cli/options.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>

#include "tests/support/sim_camera.h"

namespace {

struct NumberCase {
  const char* case_name;
  const char* text;
  uint32_t value;
};

void PrintTo(const NumberCase& c, std::ostream* os) { *os << c.case_name; }

class Strtoul32Test : public ::testing::TestWithParam<NumberCase> {};

TEST_P(Strtoul32Test, ReadsAsThe32BitCamera) {
  EXPECT_EQ(cli::strtoul32(GetParam().text), GetParam().value);
}

// The values are what glibc's strtoul(text, nullptr, 0) gives where unsigned
// long has 32 bits (the camera's armhf build, checked under qemu-arm).
INSTANTIATE_TEST_SUITE_P(
    Texts, Strtoul32Test,
    ::testing::Values(
        NumberCase{.case_name = "Decimal", .text = "300", .value = 300},
        NumberCase{.case_name = "Largest", .text = "4294967295", .value = 0xFFFFFFFF},
        NumberCase{.case_name = "PastLargest", .text = "4294967296", .value = 0xFFFFFFFF},
        NumberCase{.case_name = "SlotTwoPlus2To32", .text = "4294967298", .value = 0xFFFFFFFF},
        NumberCase{.case_name = "ThreePlus2To32", .text = "4294967299", .value = 0xFFFFFFFF},
        NumberCase{.case_name = "HexPast32Bits", .text = "0x100000001", .value = 0xFFFFFFFF},
        NumberCase{
            .case_name = "ManyDigits", .text = "99999999999999999999999999", .value = 0xFFFFFFFF},
        NumberCase{.case_name = "MinusOne", .text = "-1", .value = 0xFFFFFFFF},
        NumberCase{.case_name = "MinusLargest", .text = "-4294967295", .value = 1},
        // A '-' does not bring a magnitude past 32 bits back into range.
        NumberCase{.case_name = "MinusPast32Bits", .text = "-4294967297", .value = 0xFFFFFFFF},
        NumberCase{.case_name = "Plus", .text = "+7", .value = 7},
        NumberCase{.case_name = "Hex", .text = "0x0a", .value = 10},
        NumberCase{.case_name = "HexCapitals", .text = "0XfF", .value = 255},
        NumberCase{.case_name = "NegativeHex", .text = "-0x10", .value = 0xFFFFFFF0},
        NumberCase{.case_name = "Octal", .text = "010", .value = 8},
        NumberCase{.case_name = "OctalStopsAtNine", .text = "09", .value = 0},
        NumberCase{.case_name = "PrefixWithoutDigits", .text = "0x", .value = 0},
        NumberCase{.case_name = "Empty", .text = "", .value = 0},
        NumberCase{.case_name = "Text", .text = "abc", .value = 0},
        NumberCase{.case_name = "SignAlone", .text = "-", .value = 0},
        NumberCase{.case_name = "LeadingBlank", .text = " 2", .value = 2},
        NumberCase{.case_name = "LeadingWhiteSpace", .text = "\t\n\v\f\r 5", .value = 5},
        NumberCase{.case_name = "BlankAfterSign", .text = "- 5", .value = 0},
        NumberCase{.case_name = "TrailingText", .text = "12abc", .value = 12}),
    [](const auto& info) { return std::string(info.param.case_name); });

class NumericOptionTest : public ::testing::Test {
 protected:
  void SetUp() override { testing_support::make_camera(root_); }
  testing_support::TempDir root_;
};

// Given a delay of 3 + 2^32, the camera reads 0xFFFFFFFF and stores its low
// byte, 255, where a 64-bit reading would store 3.
TEST_F(NumericOptionTest, DelayPast32BitsStores255) {
  auto result = testing_support::run_update_sim(root_, {"-D", "4294967299"});
  EXPECT_EQ(result.status, 0) << result.err;
  const std::string environment = testing_support::printed_environment(root_);
  EXPECT_NE(environment.find("\nbootdelay=255\n"), std::string::npos) << environment;
}

// Given slot 2 + 2^32, the camera reads no slot 1 or 2 and refuses the
// switch; nothing is stored and no reboot issued.
TEST_F(NumericOptionTest, SlotPast32BitsIsRefused) {
  const std::string env1 = root_.read("dev/mtd1");
  auto result = testing_support::run_update_sim(root_, {"-S", "4294967298"});
  EXPECT_EQ(result.status, 255);
  EXPECT_EQ(result.err, "Unknown fs index, please choose 1 or 2\nswitch system faild.\n");
  EXPECT_EQ(root_.read("dev/mtd1"), env1);
  EXPECT_FALSE(root_.exists("shell.log"));
}

}  // namespace
