// Camera paths stay under the root whatever their spelling: "." and ".."
// resolve as the camera's kernel resolves them, ".." stopping at the root.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "platform/sim/sim_platform.h"
#include "tests/support/sim_camera.h"

namespace {

using platform::FileHandle;

// A host directory holding the camera's root and, beside it, files with the
// names the paths aim at: none of them may be read, made or changed.
class SimPathTest : public ::testing::Test {
 protected:
  SimPathTest() {
    for (const char* name : {"sentinel", "etc/passwd", "root/sentinel", "root/etc/passwd"})
      host_.write(name, std::string(name).rfind("root/", 0) == 0 ? "inside" : "outside");
    std::filesystem::create_directories(host_.file("root/mnt/nand"));
    std::filesystem::create_directories(host_.file("root/dev"));
  }

  // Every file of the host directory outside the root, with its contents.
  std::string outside() {
    std::string listing;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(host_.path())) {
      const std::string relative = std::filesystem::relative(entry.path(), host_.path());
      if (relative == "root" || relative.rfind("root/", 0) == 0) continue;
      listing += relative;
      if (entry.is_regular_file()) {
        listing += "=";
        listing += host_.read(relative);
      } else {
        listing += "/";
      }
      listing += "\n";
    }
    return listing;
  }

  testing_support::TempDir host_;
  platform::StringStream out_;
  platform::StringStream err_;
  platform::sim::SimPlatform sim_{host_.file("root"), out_, err_};
};

struct PathCase {
  std::string case_name;
  std::string path;     // as the tool names it
  std::string in_root;  // what it stands for, relative to the root ("" the root itself)
};

class SimPathResolveTest : public SimPathTest, public ::testing::WithParamInterface<PathCase> {};

// Given any spelling, reads, makes, renames and removes land on the file the
// path names inside the root, and nothing beside the root changes.
TEST_P(SimPathResolveTest, ReachesOnlyTheFileInsideTheRoot) {
  const PathCase& c = GetParam();
  const std::string before = outside();
  const std::string target = host_.file("root/" + c.in_root);
  struct stat want;
  ASSERT_EQ(::stat(target.c_str(), &want), 0);
  platform::FileStatus got;
  ASSERT_EQ(sim_.stat(c.path.c_str(), &got), 0) << std::strerror(errno);
  EXPECT_EQ(got.inode, static_cast<uint64_t>(want.st_ino));

  if (S_ISREG(want.st_mode)) {
    FileHandle file(sim_, sim_.open(c.path.c_str(), O_RDWR));
    ASSERT_TRUE(file.valid());
    char buffer[16] = {};
    EXPECT_EQ(sim_.read(file.get(), buffer, sizeof buffer), 6);
    EXPECT_STREQ(buffer, "inside");
    EXPECT_EQ(sim_.pwrite(file.get(), "INSIDE", 6, 0), 6);
    EXPECT_EQ(host_.read("root/" + c.in_root), "INSIDE");
    EXPECT_EQ(sim_.rename(c.path.c_str(), (c.path + ".moved").c_str()), 0);
    EXPECT_EQ(host_.read("root/" + c.in_root + ".moved"), "INSIDE");
    EXPECT_EQ(sim_.unlink((c.path + ".moved").c_str()), 0);
    EXPECT_FALSE(host_.exists("root/" + c.in_root + ".moved"));
  } else {
    // A new file in the directory the path names.
    const std::string made = c.path + (c.path.back() == '/' ? "" : "/") + "made";
    FileHandle file(sim_, sim_.open(made.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644));
    ASSERT_TRUE(file.valid()) << made << ": " << std::strerror(errno);
    EXPECT_TRUE(std::filesystem::exists(target + "/made"));
  }
  EXPECT_EQ(outside(), before);
}

INSTANTIATE_TEST_SUITE_P(
    Sim, SimPathResolveTest,
    ::testing::Values(PathCase{"LeadingDotDot", "/../sentinel", "sentinel"},
                      PathCase{"DotDotsInTheMiddle", "/mnt/nand/../../../etc/passwd", "etc/passwd"},
                      PathCase{"DotDotsAfterADevice", "/dev/../../sentinel", "sentinel"},
                      PathCase{"DoubleSlashesAndDots", "//etc/./passwd", "etc/passwd"},
                      PathCase{"DotDotThenDown", "/../dev/../etc//passwd", "etc/passwd"},
                      PathCase{"TrailingDotDots", "/mnt/nand/../../..", ""},
                      PathCase{"OnlyDotDot", "/..", ""},
                      PathCase{"TrailingDot", "/mnt/nand/.", "mnt/nand"},
                      PathCase{"TrailingSlash", "/mnt//nand/", "mnt/nand"}),
    [](const auto& info) { return info.param.case_name; });

// Given a device reached by another spelling, it is still that device, as
// on the camera, while the traces keep the tool's own name for it.
TEST_F(SimPathTest, FlashKeepsItsNatureUnderAnotherSpelling) {
  host_.write("root/dev/mtd4", std::string(0x4000, '\0'));
  host_.write("root/dev/mtd4.geometry", "type=nor\nerasesize=0x4000\n");
  FileHandle flash(sim_, sim_.open("/dev/../dev/./mtd4", O_RDWR));
  ASSERT_TRUE(flash.valid()) << err_.text();
  EXPECT_EQ(sim_.mtd_erase(flash.get(), {0, 0x4000}), 0);
  EXPECT_EQ(host_.read("root/flash.log"), "erase /dev/../dev/./mtd4 0x00000000 0x00004000\n");

  // A trailing slash asks for a directory, which a device is not.
  EXPECT_EQ(sim_.open("/dev/mtd4/", O_RDONLY), -1);
  EXPECT_EQ(errno, ENOTDIR);
}

}  // namespace
