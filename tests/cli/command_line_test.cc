// The command line of the built update-sim: usage text, option errors and
// exit statuses, compared byte for byte; and the camera's usage text, which
// the production update prints.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "bootenv/bootenv.h"
#include "cli/options.h"
#include "platform/output.h"
#include "platform/sim/sim_platform.h"
#include "tests/support/sim_camera.h"

namespace {

using testing_support::run_update_sim;
using testing_support::TempDir;

// The option lines shared by both usage texts, ending in a blank line. Every trailing space is
// part of the expected output, because the tests compare stdout byte for byte.
const std::string kOptionList =
    "   --help\tdisplay this help and exit\n"
    "-v --version\toutput version information and exit\n"
    "   --show\tShow Vantiro uboot information \n"
    "-u --upfw\tUpdate Vantiro upgrade images\n"
    "-a --analysis\tAnalysis Vantiro upgrade images\n"
    "-l --list\tList upgrade image information\n"
    "-S --system [id]\tSwitch Vantiro System\n"
    "-N --sn [sn]\tUpdate Vantiro uboot SN \n"
    "-C --cmdline [str]\tUpdate Vantiro uboot cmdline \n"
    "   --bootargs [str]\tUpdate Vantiro uboot bootargs \n"
    "   --bootcmd [str]\tUpdate Vantiro uboot bootcmd \n"
    "-D --delay [digit]\tUpdate Vantiro uboot bootdelay \n"
    "   --auto_boot [digit]\tUpdate Vantiro uboot load linux from nandflash or no \n"
    "   --auto_dl [digit]\tUpdate Vantiro uboot load linux from network or no \n"
    "   --pri_addr [hex]\tUpdate Vantiro uboot pri_addr \n"
    "   --pri_file [str]\tUpdate Vantiro updated file name(32bytes) \n"
    "   --serverip [ip]\tUpdate Vantiro uboot tftpd server ip \n"
    "-E --eth0_mac [MAC]\tUpdate Vantiro uboot eth0 MAC \n"
    "   --eth0_ip [ip]\tUpdate Vantiro uboot eth0 lan ip \n"
    "   --eth0_mask [ip]\tUpdate Vantiro uboot eth0 lan mask \n"
    "   --eth0_gw [ip]\tUpdate Vantiro uboot eth0 lan gw \n"
    "-W --wifi0_mac [MAC]\tUpdate Vantiro uboot wifi0 MAC \n"
    "   --wifi0_ip [ip]\tUpdate Vantiro uboot wifi0 ip \n"
    "   --wifi0_mask [ip]\tUpdate Vantiro uboot wifi0 mask\n"
    "   --wifi0_gw [ip]\tUpdate Vantiro uboot wifi0 gw \n"
    "\n";

// The camera's update: scripts on cameras in the field know this text.
const std::string kCameraUsage =
    "Usage:\n"
    "  update [OPTION] upfw_file \n"
    "  Writes to the specified MTD device.\n"
    "\n" +
    kOptionList;

// update-sim: the same options, its own name and what its root is.
const std::string kUsage =
    "Usage:\n"
    "  UPDATE_SIM_ROOT=DIR update-sim [OPTION] upfw_file \n"
    "  Writes to the MTD devices of the simulated camera in DIR.\n"
    "\n" +
    kOptionList +
    "UPDATE_SIM_ROOT names a directory that stands for the camera's root file\n"
    "system: every absolute path is taken under it (/dev/mtd3 is DIR/dev/mtd3,\n"
    "the default upfw_file is DIR/dev/shm/updateFM.bin), while a relative\n"
    "upfw_file is taken from the working directory. mkcamera makes such a\n"
    "directory. Shell commands are not run but logged to DIR/shell.log, and\n"
    "every erase and write of flash to DIR/flash.log. See update-sim(1).\n";

// Printed only ahead of the usage for --help. The option-error cases expect kUsage alone, with no
// version line.
const std::string kVersionLine = "Vantiro update version: 0.1.0.2\n";

// Option-parser messages in the expected stderr begin with this string and a colon, so the run
// must be started under exactly this program name.
const std::string kProgram = UPDATE_SIM_BINARY;

// One run of update-sim: the arguments after the program name, the exact stdout and stderr, and
// the exit status. case_name becomes the instantiated test's name, so it must stay a valid
// test-name identifier.
struct CommandCase {
  const char* case_name;
  std::vector<std::string> args;
  std::string out;
  std::string err;
  int status;
};

class CommandLineTest : public ::testing::TestWithParam<CommandCase> {
 protected:
  // Each case gets a fresh camera root, so no run sees files or environment changes an earlier
  // case left.
  void SetUp() override { testing_support::make_camera(root_); }
  TempDir root_;
};

// Option handling is checked on its own here: for every case, including the error ones, the result
// log must never appear.
TEST_P(CommandLineTest, PrintsExactlyAndExits) {
  const CommandCase& c = GetParam();
  auto result = run_update_sim(root_, c.args);
  EXPECT_EQ(result.out, c.out);
  EXPECT_EQ(result.err, c.err);
  EXPECT_EQ(result.status, c.status);
  // An option error is never logged.
  EXPECT_FALSE(root_.exists("mnt/nand/upfw.log"));
}

// The last stderr line of every unrecognised or incomplete option. The parser's own message, when
// there is one, comes first.
const std::string kUnknown = "Error: Unknow option\n";

// A parse failure returns -1 (see CameraUsage below), which reaches the exit status as 255. The
// length cases pass exactly one character more than the stated maximum, for example 32 for --sn's
// 31, so the limit itself is what gets tested. IgnoredNumericOptions shows those options accept
// any argument, even "x", silently.
INSTANTIATE_TEST_SUITE_P(
    Runs, CommandLineTest,
    ::testing::Values(
        CommandCase{"NoArguments", {}, "", "", 0},
        CommandCase{"Help", {"--help"}, kVersionLine + kUsage, "", 0},
        CommandCase{"AbbreviatedHelp", {"--he"}, kVersionLine + kUsage, "", 0},
        CommandCase{"QuestionMark", {"-?"}, kUsage, kUnknown, 255},
        CommandCase{"UnknownLong",
                    {"--bogus"},
                    kUsage,
                    kProgram + ": unrecognized option '--bogus'\n" + kUnknown,
                    255},
        CommandCase{
            "UnknownShort", {"-x"}, kUsage, kProgram + ": invalid option -- 'x'\n" + kUnknown, 255},
        CommandCase{"MissingShortArgument",
                    {"-N"},
                    kUsage,
                    kProgram + ": option requires an argument -- 'N'\n" + kUnknown,
                    255},
        CommandCase{"MissingLongArgument",
                    {"--delay"},
                    kUsage,
                    kProgram + ": option '--delay' requires an argument\n" + kUnknown,
                    255},
        CommandCase{"IgnoredNumericOptions",
                    {"--auto_boot", "1", "--auto_dl", "x", "--pri_addr", "0x8000"},
                    "",
                    "",
                    0},
        CommandCase{"BadSlot",
                    {"-S", "3"},
                    kUsage,
                    "Unknown fs index, please choose 1 or 2\nswitch system faild.\n",
                    255},
        CommandCase{"SerialTooLong",
                    {"-N", std::string(32, 's')},
                    kUsage,
                    "Error: argument of --sn is too long (at most 31 characters)\n",
                    255},
        CommandCase{"PriFileTooLong",
                    {"--pri_file", std::string(32, 'f')},
                    kUsage,
                    "Error: argument of --pri_file is too long (at most 31 characters)\n",
                    255},
        CommandCase{"CmdlineTooLong",
                    {"-C", std::string(512, 'c')},
                    kUsage,
                    "Error: argument of --cmdline is too long (at most 511 characters)\n",
                    255},
        CommandCase{"ImagePathTooLong",
                    {"-l", std::string(128, 'p')},
                    kUsage,
                    "Error: image path is too long (at most 127 characters)\n",
                    255}),
    [](const auto& info) { return std::string(info.param.case_name); });

// Without a root nothing runs: one line naming the variable, status 2,
// nothing touched; only --help alone answers, with the usage it has with one.
TEST(CommandLine, WithoutSimulationRootOnlyHelpAloneRuns) {
  // Used as the working directory; it is checked empty at the end, so no run, not even --help, may
  // create anything there.
  TempDir cwd;
  // None of these counts as --help alone: --help followed by another option, the abbreviation --he
  // (accepted when a root is set), a bare "--", and no arguments at all. Each must fail with
  // status 2.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-l"}, {"--help", "-u"}, {"--he"}, {"--"}, {}}) {
    auto result = testing_support::run_program(kProgram, args, "", cwd.path());
    EXPECT_EQ(result.status, 2) << testing::PrintToString(args);
    EXPECT_EQ(result.err, "update-sim: UPDATE_SIM_ROOT is not set\n");
    EXPECT_EQ(result.out, "");
  }
  // Only the exact spelling --help as the sole argument runs without a root, and it prints the
  // same version line and usage as with one.
  auto help = testing_support::run_program(kProgram, {"--help"}, "", cwd.path());
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out, kVersionLine + kUsage);
  EXPECT_EQ(help.err, "");
  EXPECT_TRUE(std::filesystem::is_empty(cwd.path()));
}

// The production update states no usage of its own: what a process prints
// without set_usage is the camera's text, byte for byte, for --help and
// after an option error alike.
TEST(CameraUsage, IsWhatAProcessPrintsByDefault) {
  // A real camera root is needed because the environment must load before parse_command_line is
  // called.
  TempDir root;
  testing_support::make_camera(root);
  struct {
    const char* arg;
    std::string out;
    int result;
  } const cases[] = {{"--help", kVersionLine + kCameraUsage, 0}, {"-?", kCameraUsage, -1}};
  for (const auto& c : cases) {
    platform::StringStream out;
    platform::StringStream err;
    // A new platform, output streams and store for each case, so out holds only what this single
    // parse printed.
    platform::sim::SimPlatform camera(root.path(), out, err);
    bootenv::EnvStore env(camera);
    ASSERT_EQ(bootenv::bootenv_load(env), 0);
    std::string program = "update";
    std::string arg = c.arg;
    // Laid out as main receives it: a null after the last argument, with argc counting the two
    // strings but not the null.
    char* argv[] = {program.data(), arg.data(), nullptr};
    cli::RunOptions options;
    // No set_usage call is made on this platform, so whatever usage it prints is the default one
    // being tested.
    EXPECT_EQ(cli::parse_command_line(2, argv, camera, env, &options), c.result) << c.arg;
    EXPECT_EQ(out.text(), c.out) << c.arg;
    // Each successful load is paired with a release before the platform and store go out of scope
    // at the end of the iteration.
    bootenv::bootenv_release(env);
  }
}

}  // namespace
