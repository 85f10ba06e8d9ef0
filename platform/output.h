// Console output streams and the printf-style helpers the tool writes with.
#pragma once

#include <cstddef>
#include <string>

namespace platform {

// Something drawn on a terminal that has to go before other text is
// written there: a progress line.
class Overlay {
 public:
  virtual ~Overlay() = default;
  virtual void clear() = 0;
};

// A sink for console text. Each call is written whole, after any overlay
// drawn on the same terminal has been cleared.
class Stream {
 public:
  virtual ~Stream() = default;
  void write(const char* data, size_t size) {
    settle();
    write_raw(data, size);
  }
  // Clears the overlay without writing: before a child process writes here.
  void settle() {
    if (overlay_ != nullptr) overlay_->clear();
  }
  void set_overlay(Overlay* overlay) { overlay_ = overlay; }
  // Whether a person watches: only then is an overlay drawn.
  virtual bool is_terminal() const { return false; }
  // Past the overlay: for the overlay's own drawing.
  virtual void write_raw(const char* data, size_t size) = 0;

 private:
  Overlay* overlay_ = nullptr;
};

// Writes to a file descriptor, unbuffered, so text keeps its order with what
// child processes write to the same descriptor.
class FdStream : public Stream {
 public:
  explicit FdStream(int fd) : fd_(fd) {}
  void write_raw(const char* data, size_t size) override;
  bool is_terminal() const override;

 private:
  int fd_;
};

// Collects the text; for tests.
class StringStream : public Stream {
 public:
  void write_raw(const char* data, size_t size) override { text_.append(data, size); }
  const std::string& text() const { return text_; }
  void clear() { text_.clear(); }

 private:
  std::string text_;
};

// printf into a stream.
void print(Stream& stream, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Writes a fixed text as it stands.
void put(Stream& stream, const char* text);
// perror's form: "label: <text of errno>\n", with errno as it is on entry.
void print_error(Stream& stream, const char* label);

}  // namespace platform
