// Another local user beside the root-run tool: before each run they plant
// things at the tool's directory /tmp/upfw and at the names the lock and the
// progress file had before (links to root files and to /tmp/sensor_type, a
// file, a FIFO, directories of theirs, locks they hold). Every run must do
// exactly what it does on a camera without the planting (same status and
// output, same files), follow and delete nothing planted, still refuse what
// the gate refuses, and leave its progress file the tool's user's alone.
//
// Planting needs a second user: the campaign runs as root and plants from
// child processes that became `nobody`; run as anyone else it is skipped.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "tests/reliability/campaign_figures.h"
#include "tests/support/sim_camera.h"

namespace reliability {
namespace {

namespace fs = std::filesystem;
using testing_support::ProgramResult;
using testing_support::TempDir;

constexpr uid_t kNeighbour = 65534;  // nobody

// A process of the neighbour's: it plants, then stays (holding whatever
// locks it took) until the campaign lets it go.
class Neighbour {
 public:
  explicit Neighbour(const std::function<void()>& plant) {
    int ready[2], release[2];
    if (::pipe(ready) != 0 || ::pipe(release) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(release[1]);
      bool became = ::setgroups(0, nullptr) == 0 &&
                    ::setresgid(kNeighbour, kNeighbour, kNeighbour) == 0 &&
                    ::setresuid(kNeighbour, kNeighbour, kNeighbour) == 0;
      if (became) plant();
      const char done = became ? 'y' : 'n';
      if (::write(ready[1], &done, 1) != 1) ::_exit(1);
      char ignored;
      while (::read(release[0], &ignored, 1) > 0) {
      }
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    release_ = release[1];
    char done = 'n';
    planted_ = pid_ > 0 && ::read(ready[0], &done, 1) == 1 && done == 'y';
    ::close(ready[0]);
  }
  Neighbour(const Neighbour&) = delete;
  Neighbour& operator=(const Neighbour&) = delete;
  ~Neighbour() {
    if (release_ >= 0) ::close(release_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  bool planted() const { return planted_; }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
  bool planted_ = false;
};

// What the neighbour can do, as the neighbour (errors make the planting
// fail loudly in the parent).
void must(bool ok) {
  if (!ok) ::_exit(2);
}
void their_directory(const std::string& path, mode_t mode) {
  must(::mkdir(path.c_str(), 0700) == 0 && ::chmod(path.c_str(), mode) == 0);
}
void their_link(const std::string& target, const std::string& path) {
  must(::symlink(target.c_str(), path.c_str()) == 0);
}
void their_file(const std::string& path, const std::string& text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
  must(fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()));
  ::close(fd);
}
// Opened and locked for as long as the neighbour process lives.
void their_held_lock(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CREAT, 0644);
  must(fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0);
}

struct Planting {
  const char* case_name;
  // Runs as the neighbour; `r` is the camera's root on the host.
  void (*as_neighbour)(const std::string& r);
  // Hard links to root's files: the host's protected_hardlinks forbids the
  // neighbour these, a camera's kernel may not, so the campaign makes them.
  std::vector<std::pair<std::string, std::string>> hard_links;  // target, link (from r)
};

void PrintTo(const Planting& planting, std::ostream* os) { *os << planting.case_name; }

// At the old names, in every planting: the old lock held, the old progress
// file a link to a root file.
void plant_old_names(const std::string& r) {
  their_held_lock(r + "/tmp/update.lock");
  their_link(r + "/victim", r + "/tmp/upfw_progress");
}
const std::pair<std::string, std::string> kOldTemporaryToSensor{"tmp/sensor_type",
                                                                "tmp/upfw_progress.new"};

const Planting kPlantings[] = {
    {"OldNamesOnly", [](const std::string& r) { plant_old_names(r); }, {kOldTemporaryToSensor}},
    {"TheirDirectoryWithLinks",
     [](const std::string& r) {
       plant_old_names(r);
       their_directory(r + "/tmp/upfw", 0755);
       their_link(r + "/victim", r + "/tmp/upfw/lock");
       their_link(r + "/victim", r + "/tmp/upfw/progress");
     },
     {kOldTemporaryToSensor,
      {"tmp/sensor_type", "tmp/upfw/progress.new"},
      {"victim", "tmp/upfw/root-file"}}},
    {"LinkToAnotherDirectory",
     [](const std::string& r) {
       plant_old_names(r);
       their_link(r + "/mnt/nand", r + "/tmp/upfw");
     },
     {kOldTemporaryToSensor}},
    {"File",
     [](const std::string& r) {
       plant_old_names(r);
       their_file(r + "/tmp/upfw", "{\"stage\":\"done\",\"result\":0}\n");
     },
     {kOldTemporaryToSensor}},
    {"Fifo",
     [](const std::string& r) {
       plant_old_names(r);
       must(::mkfifo((r + "/tmp/upfw").c_str(), 0666) == 0);
     },
     {kOldTemporaryToSensor}},
    {"WorldWritableDirectory",
     [](const std::string& r) {
       plant_old_names(r);
       their_directory(r + "/tmp/upfw", 0777);
       their_link(r + "/tmp/sensor_type", r + "/tmp/upfw/progress.new");
     },
     {kOldTemporaryToSensor}},
    {"HeldLockInTheirDirectory",
     [](const std::string& r) {
       plant_old_names(r);
       their_directory(r + "/tmp/upfw", 0755);
       their_held_lock(r + "/tmp/upfw/lock");
     },
     {kOldTemporaryToSensor}},
};

// A run of the tool and the image it is given.
struct NeighbourRun {
  const char* name;
  std::vector<std::string> args;
  int status;  // on a camera without the planting
};

const NeighbourRun kRuns[] = {
    {"install", {"-u"}, 0},
    // imx327 needs 7.0.65: the gate must still refuse 7.0.60.
    {"install-refused", {"-u", "/dev/shm/old.bin"}, 240},
    {"unpack", {"-a"}, 0},
    {"switch", {"-S", "2"}, 0},
};

// Everything under `dir`, links not followed: "path kind [content]" lines,
// with names under /tmp that the tool moved aside given back their own.
std::string listing(const std::string& dir, bool tmp_only) {
  std::map<std::string, std::string> lines;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator();
       ++it) {
    // Lexically: fs::relative would resolve the links it lists.
    std::string relative = it->path().lexically_relative(dir).string();
    const bool in_tmp = relative.rfind("tmp/", 0) == 0;
    if (tmp_only != in_tmp) continue;
    const fs::file_status status = it->symlink_status();
    std::string line;
    if (fs::is_symlink(status)) {
      line = "link " + fs::read_symlink(it->path()).string();
    } else if (fs::is_directory(status)) {
      line = "dir " + std::to_string(static_cast<unsigned>(status.permissions()));
    } else if (fs::is_regular_file(status)) {
      struct stat st;
      ::lstat(it->path().c_str(), &st);
      std::ifstream in(it->path(), std::ios::binary);
      // A digest keeps a failure's report short.
      line = "file uid " + std::to_string(st.st_uid) + " " +
             std::to_string(
                 std::hash<std::string>{}(std::string(std::istreambuf_iterator<char>(in), {})));
    } else {
      line = "other";
    }
    lines[relative] = line;
  }
  std::string text;
  for (const auto& [path, line] : lines) text += path + ": " + line + "\n";
  return text;
}

// listing() of /tmp without the tool's own directory, each name the tool
// moved aside given back the name it had.
std::string planted_after_run(const TempDir& root) {
  const std::string text = listing(root.path(), /*tmp_only=*/true);
  const std::string moved = "tmp/upfw.moved-";
  std::string kept;
  for (size_t at = 0; at < text.size();) {
    const size_t end = text.find('\n', at);
    std::string line = text.substr(at, end - at);
    at = end + 1;
    if (line.rfind("tmp/upfw: ", 0) == 0 || line.rfind("tmp/upfw/", 0) == 0) continue;
    if (line.rfind(moved, 0) == 0)
      line = "tmp/upfw" + line.substr(line.find_first_of("/:", moved.size()));
    kept += line + "\n";
  }
  return kept;
}

class HostileNeighbourCampaign : public ::testing::TestWithParam<Planting> {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "planting needs root to become another user";
    parts_.write("ker", std::string(40 * 1024, 'k'));
    parts_.write("fs", std::string(160 * 1024, 'f'));
    parts_.write("tool", "#!/bin/sh\necho update tool 3\n");
  }

  // A camera whose /tmp is the sticky, world-writable directory of a real
  // one, with both images and a root-owned file for links to aim at.
  void make(const TempDir& root) {
    testing_support::make_camera(root, {"--sensor", "imx327\\n", "--codec", "codec_internal"});
    for (const auto& [path, fs_version] : {std::pair{"/dev/shm/updateFM.bin", "40.7.0.81"},
                                           std::pair{"/dev/shm/old.bin", "40.7.0.60"}}) {
      const ProgramResult image = testing_support::run_program(
          MKUPFW_BINARY,
          {"-o", root.path() + path, "-e", "1:ker:4.2.2.11:" + parts_.file("ker") + ":2022/5/6",
           "-e", std::string("2:fs:") + fs_version + ":" + parts_.file("fs") + ":2022/5/6:0:1",
           "-e", "3:cmd:0.1.0.3:" + parts_.file("tool") + ":2022/5/6"},
          "");
      ASSERT_EQ(image.status, 0) << image.err;
    }
    root.write("victim", "root's own\n");
    ASSERT_EQ(::chmod(root.path().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(root.file("tmp").c_str(), 01777), 0);
  }

  TempDir parts_;
};

TEST_P(HostileNeighbourCampaign, EveryRunAsWithoutThePlanting) {
  const Planting& planting = GetParam();
  int runs = 0, as_clean = 0, planted_kept = 0, refusals_held = 0, own_files = 0;
  for (const NeighbourRun& run : kRuns) {
    SCOPED_TRACE(run.name);
    TempDir clean;
    make(clean);
    const ProgramResult expected = testing_support::run_update_sim(clean, run.args);
    ASSERT_EQ(expected.status, run.status) << expected.err;

    TempDir root;
    make(root);
    Neighbour neighbour([&] { planting.as_neighbour(root.path()); });
    ASSERT_TRUE(neighbour.planted());
    for (const auto& [target, link] : planting.hard_links)
      ASSERT_EQ(::link(root.file(target).c_str(), root.file(link).c_str()), 0) << link;
    const std::string planted = listing(root.path(), /*tmp_only=*/true);

    const ProgramResult result = testing_support::run_update_sim(root, run.args);
    ++runs;

    // The one line more: what was moved aside, and where to.
    std::string err = result.err;
    const std::string warning = "Warning: /tmp/upfw was not the tool's own directory, moved to ";
    if (size_t at = err.find(warning); at != std::string::npos)
      err.erase(at, err.find('\n', at) + 1 - at);
    // Outside /tmp, byte for byte what the clean camera has.
    const std::string files = listing(root.path(), false);
    const std::string clean_files = listing(clean.path(), false);
    const bool same = result.status == expected.status && result.out == expected.out &&
                      err == expected.err && files == clean_files &&
                      root.read("tmp/sensor_type") == "imx327\n";
    EXPECT_TRUE(same) << "status " << result.status << " (clean " << expected.status << ")\n"
                      << result.out << err << "clean:\n"
                      << expected.out << expected.err << "files:\n"
                      << files << "clean files:\n"
                      << clean_files;
    as_clean += same;
    if (run.status != 0) refusals_held += result.status == run.status;

    // In /tmp: everything planted is still there as it was, moved aside at
    // most; the tool's own directory apart.
    const std::string kept = planted_after_run(root);
    EXPECT_EQ(kept, planted);
    planted_kept += kept == planted;

    // The tool's directory and its progress file are root's alone.
    struct stat dir, progress;
    bool own = ::lstat(root.file("tmp/upfw").c_str(), &dir) == 0 && S_ISDIR(dir.st_mode) &&
               dir.st_uid == 0 && (dir.st_mode & 07777) == 0755;
    if (run.args[0] == "-u") {
      own = own && ::lstat(root.file("tmp/upfw/progress").c_str(), &progress) == 0 &&
            S_ISREG(progress.st_mode) && progress.st_uid == 0 && progress.st_nlink == 1 &&
            (progress.st_mode & 022) == 0;
    }
    EXPECT_TRUE(own) << "the tool's directory or progress file is not root's alone";
    own_files += own;
  }
  publish_figures({std::to_string(runs), std::to_string(as_clean), std::to_string(planted_kept),
                   std::to_string(refusals_held), std::to_string(own_files)});
}

INSTANTIATE_TEST_SUITE_P(Reliability, HostileNeighbourCampaign, ::testing::ValuesIn(kPlantings),
                         [](const auto& info) { return std::string(info.param.case_name); });

}  // namespace
}  // namespace reliability
