// How far an installation has come, for programs and for people: a file of
// one JSON line that other software on the camera polls, replaced whole each
// time, and a line on standard error redrawn in place when a person watches
// there. Neither changes anything else the run prints or does.
#pragma once

#include <cstdint>

#include "platform/output.h"
#include "platform/platform.h"

namespace update {

// In the tool's own directory (platform/tool_dir.h), which the run makes
// ready before an installation starts.
inline constexpr char kProgressPath[] = "/tmp/upfw/progress";
// Written beside it, then renamed over it: a reader never sees half a line.
inline constexpr char kProgressTemporaryPath[] = "/tmp/upfw/progress.new";

// In the order an installation goes through them; erase to record repeat for
// every partition written.
enum class Stage { kVerify, kErase, kWrite, kReadback, kRecord, kSwitch, kDone, kFailed };

const char* stage_name(Stage stage);

class Progress : public platform::Overlay {
 public:
  explicit Progress(platform::Platform& platform);
  ~Progress() override;
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // The bytes the whole installation reads and writes. Known better once the
  // installation is planned; a smaller total only moves the percentage on.
  void set_total(uint64_t total);
  // The bytes counted so far.
  uint64_t done() const { return done_; }
  // Always published: a reader sees every stage.
  void stage(Stage stage, const char* partition = "");
  // Published at each whole percent, at most a few times a second.
  void advance(uint64_t bytes);
  // The last state, `done` for result 0 and `failed` otherwise, with the result.
  void finish(int32_t result);

  // The terminal line goes before other text is written there.
  void clear() override;

 private:
  void update_percent();
  void publish();
  void write_file();
  void draw();

  platform::Platform& p_;
  platform::Stream& terminal_;
  const bool drawing_;
  bool file_usable_ = true;
  bool drawn_ = false;
  bool finished_ = false;
  Stage stage_ = Stage::kVerify;
  char partition_[32] = {};
  uint64_t done_ = 0;
  uint64_t total_ = 0;
  int percent_ = 0;
  int32_t result_ = 0;
  int published_percent_ = -1;
  uint64_t published_ms_ = 0;
  uint64_t drawn_ms_ = 0;
  uint64_t started_ms_ = 0;
};

}  // namespace update
