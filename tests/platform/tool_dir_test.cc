// The tool's own directory: whatever another local user put at /tmp/upfw is
// moved aside intact, never followed, and a directory of the tool's own
// user, writable by it alone, takes its place.
#include "platform/tool_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/sim/sim_platform.h"
#include "tests/support/sim_camera.h"

namespace {

namespace fs = std::filesystem;
using platform::ToolDirectory;

struct PlantCase {
  const char* case_name;
  void (*plant)(const testing_support::TempDir& root);  // at root/tmp/upfw
  bool moved;                                           // it is not the tool's own
};

class ToolDirTest : public ::testing::TestWithParam<PlantCase> {
 protected:
  ToolDirTest() { fs::create_directories(root_.file("tmp")); }

  // What lies in the camera's /tmp besides the tool's directory: names that
  // start "upfw.moved-", as they were planted.
  std::vector<std::string> moved_aside() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(root_.file("tmp")))
      if (entry.path().filename().string().rfind("upfw.moved-", 0) == 0)
        names.push_back(entry.path().string());
    return names;
  }

  testing_support::TempDir root_;
  platform::StringStream out_;
  platform::StringStream err_;
  platform::sim::SimPlatform sim_{root_.path(), out_, err_};
};

TEST_P(ToolDirTest, LeavesADirectoryOnlyTheToolCanWrite) {
  // Given something planted at /tmp/upfw, the directory is ready afterwards,
  // and what was planted lies beside it unchanged.
  const PlantCase& c = GetParam();
  root_.write("victim", "keep");
  c.plant(root_);

  EXPECT_EQ(platform::prepare_tool_directory(sim_), ToolDirectory::kReady) << err_.text();
  struct stat st;
  ASSERT_EQ(::lstat(root_.file("tmp/upfw").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_uid, ::geteuid());
  EXPECT_EQ(st.st_mode & 022, 0u);
  EXPECT_EQ(root_.read("victim"), "keep");
  const std::vector<std::string> moved = moved_aside();
  if (!c.moved) {
    EXPECT_TRUE(moved.empty());
    EXPECT_EQ(err_.text(), "");
    return;
  }
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(err_.text(), "Warning: /tmp/upfw was not the tool's own directory, moved to /tmp/" +
                             fs::path(moved[0]).filename().string() + "\n");
  // Moved whole: a directory keeps its contents, a link still points where
  // it did.
  EXPECT_TRUE(fs::exists(fs::symlink_status(moved[0])));
  if (fs::is_directory(fs::symlink_status(moved[0]))) {
    EXPECT_TRUE(fs::exists(fs::symlink_status(moved[0] + "/lock")));
  }
}

void plant_directory(const testing_support::TempDir& root, unsigned mode) {
  ASSERT_EQ(::mkdir(root.file("tmp/upfw").c_str(), 0700), 0);
  ASSERT_EQ(::symlink(root.file("victim").c_str(), root.file("tmp/upfw/lock").c_str()), 0);
  ASSERT_EQ(::chmod(root.file("tmp/upfw").c_str(), mode), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Plantings, ToolDirTest,
    ::testing::Values(
        PlantCase{"Nothing", [](const testing_support::TempDir&) {}, false},
        PlantCase{"OwnDirectory", [](const auto& root) { plant_directory(root, 0755); }, false},
        PlantCase{"OwnPrivateDirectory", [](const auto& root) { plant_directory(root, 0700); },
                  false},
        PlantCase{"WorldWritableDirectory", [](const auto& root) { plant_directory(root, 0777); },
                  true},
        PlantCase{"GroupWritableDirectory", [](const auto& root) { plant_directory(root, 0775); },
                  true},
        PlantCase{"LinkToADirectory",
                  [](const auto& root) {
                    fs::create_directories(root.file("elsewhere"));
                    ASSERT_EQ(
                        ::symlink(root.file("elsewhere").c_str(), root.file("tmp/upfw").c_str()),
                        0);
                  },
                  true},
        PlantCase{"DanglingLink",
                  [](const auto& root) {
                    ASSERT_EQ(
                        ::symlink(root.file("nowhere").c_str(), root.file("tmp/upfw").c_str()), 0);
                  },
                  true},
        PlantCase{"File", [](const auto& root) { root.write("tmp/upfw", "planted"); }, true},
        PlantCase{"HardLinkToARootFile",
                  [](const auto& root) {
                    ASSERT_EQ(::link(root.file("victim").c_str(), root.file("tmp/upfw").c_str()),
                              0);
                  },
                  true},
        PlantCase{
            "Fifo",
            [](const auto& root) { ASSERT_EQ(::mkfifo(root.file("tmp/upfw").c_str(), 0666), 0); },
            true}),
    [](const auto& info) { return std::string(info.param.case_name); });

// Another user's directory, however closed, is not the tool's: its owner
// could change what is inside. Only root can make one here.
TEST(ToolDirOwnerTest, AnotherUsersDirectoryIsMovedAside) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a directory away";
  testing_support::TempDir root;
  fs::create_directories(root.file("tmp/upfw"));
  ASSERT_EQ(::chown(root.file("tmp/upfw").c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod(root.file("tmp/upfw").c_str(), 0755), 0);
  platform::StringStream out, err;
  platform::sim::SimPlatform sim(root.path(), out, err);

  EXPECT_EQ(platform::prepare_tool_directory(sim), ToolDirectory::kReady);
  struct stat st;
  ASSERT_EQ(::lstat(root.file("tmp/upfw").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_NE(err.text().find("moved to /tmp/upfw.moved-"), std::string::npos) << err.text();
}

// Without /tmp there is nothing to prepare; a /tmp that is no directory
// cannot hold one.
TEST(ToolDirTmpTest, NoTmpAndTmpThatIsAFile) {
  testing_support::TempDir root;
  platform::StringStream out, err;
  platform::sim::SimPlatform sim(root.path(), out, err);
  EXPECT_EQ(platform::prepare_tool_directory(sim), ToolDirectory::kNoTmp);
  EXPECT_EQ(err.text(), "");

  root.write("tmp", "");
  EXPECT_EQ(platform::prepare_tool_directory(sim), ToolDirectory::kFailed);
  EXPECT_EQ(err.text(), "Error: cannot use /tmp/upfw: Not a directory\n");
}

}  // namespace
