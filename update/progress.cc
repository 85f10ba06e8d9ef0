/*
 * Keeps one installation's progress in two places: a one-line JSON file rebuilt and renamed into
 * place at each publish and, when standard error is a terminal, a status line redrawn over itself.
 * stage() and finish() publish at once, while advance() publishes only when time and percent
 * allow. finish() freezes the state, so later calls change nothing. errno is kept around every
 * file and terminal call, so a caller's perror-style report still names its own failure.
 */
#include "update/progress.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/io.h"

namespace update {
namespace {

// A reader polls; more often than this only costs the camera time.
constexpr uint64_t kFileIntervalMs = 250;
constexpr uint64_t kDrawIntervalMs = 100;

// Appends `text` as a JSON string body. Partition names come from /proc/mtd:
// anything but plain ASCII is escaped, so the line stays valid JSON.
size_t append_json_text(char* out, size_t at, size_t size, const char* text) {
  for (const char* c = text; *c != '\0' && at + 7 < size; ++c) {
    const auto byte = static_cast<unsigned char>(*c);
    if (byte == '"' || byte == '\\') {
      out[at++] = '\\';
      out[at++] = static_cast<char>(byte);
    } else if (byte < 0x20 || byte >= 0x7F) {
      at += static_cast<size_t>(std::snprintf(out + at, size - at, "\\u%04x", byte));
    } else {
      out[at++] = static_cast<char>(byte);
    }
  }
  return at;
}

// Keeps errno across the progress file's own calls: the run reports errors
// perror-style after them.
class ErrnoKept {
 public:
  ErrnoKept() : saved_(errno) {}
  ~ErrnoKept() { errno = saved_; }

 private:
  int saved_;
};

}  // namespace

const char* stage_name(Stage stage) {
  switch (stage) {
    case Stage::kVerify:
      return "verify";
    case Stage::kErase:
      return "erase";
    case Stage::kWrite:
      return "write";
    case Stage::kReadback:
      return "readback";
    case Stage::kRecord:
      return "record";
    case Stage::kSwitch:
      return "switch";
    case Stage::kDone:
      return "done";
    case Stage::kFailed:
      return "failed";
  }
  // Reached only for a value outside the enumerators, which shows as an empty stage.
  return "";
}

Progress::Progress(platform::Platform& platform)
    : p_(platform), terminal_(platform.err()), drawing_(platform.err().is_terminal()) {
  if (drawing_) {
    // Both streams get this object only while it draws. The destructor takes it back, so neither
    // stream keeps a pointer to this object after it is gone.
    p_.out().set_overlay(this);
    p_.err().set_overlay(this);
  }
  started_ms_ = p_.monotonic_ms();
  publish();
}

Progress::~Progress() {
  clear();
  if (drawing_) {
    p_.out().set_overlay(nullptr);
    p_.err().set_overlay(nullptr);
  }
}

void Progress::set_total(uint64_t total) {
  // The total never drops below the bytes already done.
  total_ = std::max(total, done_);
  update_percent();
}

void Progress::stage(Stage stage, const char* partition) {
  if (finished_) return;
  stage_ = stage;
  std::snprintf(partition_, sizeof partition_, "%s", partition);
  publish();
}

void Progress::advance(uint64_t bytes) {
  if (finished_) return;
  done_ += bytes;
  total_ = std::max(total_, done_);
  update_percent();
  const uint64_t now = p_.monotonic_ms();
  // With a total of 1000 bytes fed 3 at a time, the file is rewritten only when the percent has
  // risen and 250 ms have passed since the last write.
  if (percent_ > published_percent_ && now - published_ms_ >= kFileIntervalMs) write_file();
  if (drawing_ && now - drawn_ms_ >= kDrawIntervalMs) draw();
}

void Progress::finish(int32_t result) {
  if (finished_) return;
  stage_ = result == 0 ? Stage::kDone : Stage::kFailed;
  result_ = result;
  partition_[0] = '\0';
  // On success the last line reads done equal to total.
  if (result == 0) done_ = total_;
  update_percent();
  write_file();
  clear();
  finished_ = true;
}

void Progress::clear() {
  if (!drawn_) return;
  drawn_ = false;
  static constexpr char kErase[] = "\r\033[K";
  terminal_.write_raw(kErase, sizeof kErase - 1);
}

// Percent of the bytes; 100 belongs to `done` alone, and it never goes back.
void Progress::update_percent() {
  int percent = 0;
  if (stage_ == Stage::kDone) {
    percent = 100;
  } else if (total_ != 0) {
    // For example, 999 of 1000 gives 99, and 1000 of 1000 also stays 99 until kDone. The max below
    // keeps a smaller new total from lowering the percent.
    percent = static_cast<int>(std::min<uint64_t>(99, done_ * 100 / total_));
  }
  percent_ = std::max(percent_, percent);
}

void Progress::publish() {
  write_file();
  if (drawing_) draw();
}

void Progress::write_file() {
  // These are set even when the file has been given up, so advance() keeps the same pace.
  published_ms_ = p_.monotonic_ms();
  published_percent_ = percent_;
  if (!file_usable_) return;
  ErrnoKept kept;
  char line[512];
  size_t at = static_cast<size_t>(
      std::snprintf(line, sizeof line, "{\"stage\":\"%s\",\"partition\":\"", stage_name(stage_)));
  at = append_json_text(line, at, sizeof line, partition_);
  at += static_cast<size_t>(std::snprintf(
      line + at, sizeof line - at, "\",\"done\":%llu,\"total\":%llu,\"percent\":%d",
      static_cast<unsigned long long>(done_), static_cast<unsigned long long>(total_), percent_));
  if (stage_ == Stage::kDone || stage_ == Stage::kFailed)
    at += static_cast<size_t>(
        std::snprintf(line + at, sizeof line - at, ",\"result\":%d", static_cast<int>(result_)));
  at += static_cast<size_t>(std::snprintf(line + at, sizeof line - at, "}\n"));

  // Always a file of the tool's own making, never one found there. Whatever
  // is in the way (no /tmp, a full disk) ends the file for this run,
  // silently: progress must never cost the installation.
  if (p_.unlink(kProgressTemporaryPath) != 0 && errno != ENOENT) {
    file_usable_ = false;
    return;
  }
  // O_EXCL with O_NOFOLLOW makes the open fail on anything that appears at the path after the
  // unlink, a link included.
  platform::FileHandle file(
      p_,
      p_.open(kProgressTemporaryPath, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK, 0644));
  if (!file.valid()) {
    file_usable_ = false;
    return;
  }
  bool written = platform::write_fully(p_, file.get(), line, at) == static_cast<ssize_t>(at);
  // A nonzero result from releasing the handle counts like a short write.
  written = file.reset() == 0 && written;
  // The rename replaces the published file in one step. On any failure the temporary file is
  // removed and the file is given up for the run.
  if (!written || p_.rename(kProgressTemporaryPath, kProgressPath) != 0) {
    p_.unlink(kProgressTemporaryPath);
    file_usable_ = false;
  }
}

void Progress::draw() {
  ErrnoKept kept;
  const uint64_t now = p_.monotonic_ms();
  drawn_ms_ = now;
  const uint64_t elapsed = now - started_ms_;
  // For example, 5,000,000 bytes in 2,000 ms is 2,500 bytes per millisecond, which divided by 1000
  // gives 2.5 MB/s.
  const double rate =
      elapsed == 0 ? 0.0 : static_cast<double>(done_) / 1000.0 / static_cast<double>(elapsed);
  char line[128];
  int length = std::snprintf(line, sizeof line, "\r%-8s %-6s %3d%% %6.1f MB/s\033[K",
                             stage_name(stage_), partition_, percent_, rate);
  if (length <= 0) return;
  // snprintf returns the length it wanted, so the write is capped at the buffer minus its
  // terminator.
  terminal_.write_raw(line, std::min(static_cast<size_t>(length), sizeof line - 1));
  drawn_ = true;
}

}  // namespace update
