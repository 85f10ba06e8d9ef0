// Result messages and the 512-byte result log.
#include "cli/result_log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "platform/sim/sim_platform.h"
#include "tests/support/sim_camera.h"

namespace {

using cli::format_result_message;
using testing_support::TempDir;

// One code and the exact text format_result_message is expected to produce for it.
struct MessageCase {
  const char* case_name;
  int32_t code;
  const char* message;
};

class ResultMessageTest : public ::testing::TestWithParam<MessageCase> {};

// The buffer holds 256 bytes and is compared as a C string, so the text must end with a NUL inside
// it.
TEST_P(ResultMessageTest, FormatsTheTableText) {
  char message[256];
  format_result_message(GetParam().code, message, sizeof message);
  EXPECT_STREQ(message, GetParam().message);
}

// A code with no table entry prints as ErrCode followed by eight lowercase hex digits of its
// 32-bit pattern: -5 gives 0xfffffffb, and 18 gives 0x00000012.
INSTANTIATE_TEST_SUITE_P(
    Codes, ResultMessageTest,
    ::testing::Values(MessageCase{"Success", 0, "update success!\n"},
                      MessageCase{"Failed", -1, "update faild!\n"},
                      MessageCase{"Verify", -2, "verify update firmware faild!\n"},
                      MessageCase{"Ptb", -4, "update ptb partition faild!\n"},
                      MessageCase{"Kernel", -9, "update kernel partition faild!\n"},
                      MessageCase{"Filesys", -10, "update filesys partition faild!\n"},
                      MessageCase{"Ddr", -14, "ddr dismatch!\n"},
                      // -5 has no name of its own.
                      MessageCase{"Unnamed", -5, "ErrCode(0xfffffffb) \n"},
                      MessageCase{"KernelErase", 0xA01, "ErrCode(0x00000a01) \n"},
                      MessageCase{"BootArgs", 18, "ErrCode(0x00000012) \n"}),
    [](const auto& info) { return std::string(info.param.case_name); });

class ResultLogTest : public ::testing::Test {
 protected:
  TempDir root_;
  platform::StringStream out_;
  platform::StringStream err_;
  // The simulated camera is rooted in the fresh temporary directory, so /mnt/nand/upfw.log lands
  // under root_. It is declared after root_, out_ and err_ so that it is built from them once they
  // exist.
  platform::sim::SimPlatform sim_{root_.path(), out_, err_};
};

// The older 2000-byte log comes out exactly 512 bytes long, so the file is replaced, not
// overwritten in place. The message also goes to err, and nothing goes to out.
TEST_F(ResultLogTest, WritesTwoZeroFilledRecords) {
  root_.write("mnt/nand/upfw.log", std::string(2000, 'x'));  // an older, longer log
  EXPECT_EQ(cli::write_upfw_log(sim_, -4, "update ptb partition faild!\n"), 256);

  std::string expected(512, '\0');
  // The first record is the code in decimal plus a newline: "-4\n" fills 3 bytes, and the rest
  // stays zero.
  expected.replace(0, 3, "-4\n");
  expected.replace(256, 28, "update ptb partition faild!\n");
  EXPECT_EQ(root_.read("mnt/nand/upfw.log"), expected);
  EXPECT_EQ(err_.text(), "update ptb partition faild!\n");
  EXPECT_EQ(out_.text(), "");
}

// Of 300 characters, only 255 are kept at bytes 256 to 510. Byte 511 stays NUL, so the second
// record always ends in a terminator.
TEST_F(ResultLogTest, CutsAMessageAt255Characters) {
  root_.write("mnt/nand/upfw.log", "");
  std::string long_message(300, 'm');
  cli::write_upfw_log(sim_, 1, long_message.c_str());
  std::string log = root_.read("mnt/nand/upfw.log");
  ASSERT_EQ(log.size(), 512u);
  EXPECT_EQ(log.substr(256, 255), std::string(255, 'm'));
  EXPECT_EQ(log[511], '\0');
}

TEST_F(ResultLogTest, UnwritableDirectoryShowsOnlyTheErrorLine) {
  // This camera has no mnt/nand directory.
  EXPECT_EQ(cli::write_upfw_log(sim_, 0, "update success!\n"), -1);
  // Only the failed open is reported, in perror form; the result message itself is not printed.
  EXPECT_EQ(err_.text(), "open /mnt/nand/upfw.log: No such file or directory\n");
}

// Given a link planted where the log goes, a refused installation reports
// that the log cannot be opened and leaves the link's target as it was.
TEST(ResultLogLinkTest, LogIsNotWrittenThroughALink) {
  TempDir root;
  testing_support::make_camera(root);
  root.write("elsewhere", "precious");
  ASSERT_EQ(::symlink(root.file("elsewhere").c_str(), root.file("mnt/nand/upfw.log").c_str()), 0);
  auto result = testing_support::run_update_sim(root, {"-u", "/missing.bin"});
  EXPECT_EQ(result.status, 255);
  // The first two lines come from the image that cannot be opened. The third line shows the log's
  // open failing on the link itself with ELOOP, and the run still ends with 255.
  EXPECT_EQ(result.err,
            "open output imager!\n"
            ": No such file or directory\n"
            "open /mnt/nand/upfw.log: Too many levels of symbolic links\n");
  EXPECT_EQ(root.read("elsewhere"), "precious");
}

}  // namespace
