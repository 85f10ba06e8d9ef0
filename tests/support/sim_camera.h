// Test support: a simulated camera in a temporary directory, and running the
// built programs on it.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

namespace testing_support {

// A fresh directory under /tmp, removed with everything in it at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // `relative` may name subdirectories; they are created.
  std::string file(const std::string& relative) const { return path_ + "/" + relative; }
  void write(const std::string& relative, const std::string& content) const;
  std::string read(const std::string& relative) const;
  bool exists(const std::string& relative) const;

 private:
  std::string path_;
};

struct ProgramResult {
  std::string out;
  std::string err;
  int status = -1;    // exit status, or -1 when the program did not exit
  bool hung = false;  // still running at the time limit, and killed
};

// Runs `program` with `args` (argv[0] is added) in the working directory
// `cwd`, with UPDATE_SIM_ROOT set to `sim_root` unless it is empty.
ProgramResult run_program(const std::string& program, const std::vector<std::string>& args,
                          const std::string& sim_root, const std::string& cwd = ".");

// The same for a program of the build machine (a shell, `script`), which a
// cross build does not start through the emulator.
ProgramResult run_host_program(const std::string& program, const std::vector<std::string>& args,
                               const std::string& sim_root, const std::string& cwd = ".");
// The command that starts the built `program` from a host shell: behind the
// emulator in a cross build.
std::string target_command(const std::string& program);

// A program started by start_program and not yet waited for.
struct RunningProgram {
  pid_t pid = -1;
  std::unique_ptr<TempDir> capture;  // its standard output and error
};

// Starts what run_program runs, without waiting for it.
RunningProgram start_program(const std::string& program, const std::vector<std::string>& args,
                             const std::string& sim_root, const std::string& cwd = ".");

// Waits for the program to end; one still running after `limit_ms`
// milliseconds (0: no limit) is killed and reported as hung.
ProgramResult wait_program(RunningProgram& running, int limit_ms = 0);

// Makes a small simulated camera (1 MiB kernel, 2 MiB file-system
// partitions) in `root` with mkcamera; `options` are added to its command.
void make_camera(const TempDir& root, const std::vector<std::string>& options = {});

// The camera's boot environment as the tool loads it, one "name=value" a
// line, with whatever loading printed on standard error before it.
std::string printed_environment(const TempDir& root);

// A firmware record text as an installation marks it before erasing its
// partition: size 0, the rest kept. Other text is returned as it is.
std::string incomplete_record(const std::string& record);

// update-sim on the camera rooted at `root`.
ProgramResult run_update_sim(const TempDir& root, const std::vector<std::string>& args);

}  // namespace testing_support
