/*
 * Keeps one test's row of figures in docs/reliability.md in step with what the test measured.
 * publish_figures builds the row from the running test's name and cells and prints it. It then
 * opens the doc under a file lock and splits it into lines, and find_block locates the rows
 * between the block's markers, indexed by row name. Without RELIABILITY_FIGURES it reports any
 * missing, differing or orphaned rows as a failure. With rewrite it rebuilds the rows in the
 * suite's test order and writes the doc back in place.
 */
#include "tests/reliability/campaign_figures.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>

#include "tests/reliability/sample.h"

namespace reliability {
namespace {

constexpr char kDocName[] = "docs/reliability.md";
constexpr char kRewriteCommand[] =
    "RELIABILITY_FIGURES=rewrite build/update_tests --gtest_filter='Reliability/*Campaign*'";

// The doc of the source tree this file was compiled from (it lies in
// tests/reliability/ there), wherever the build directory is.
std::string doc_path() {
  // Three parent steps go from the file to tests/reliability, then tests, then the tree's root.
  return (std::filesystem::path(__FILE__).parent_path().parent_path().parent_path() / kDocName)
      .string();
}

std::string after_last_slash(const std::string& text) {
  return text.substr(text.rfind('/') + 1);  // npos + 1 is 0: the whole text
}

// "| Install | 142 | ... |" is the row named Install.
bool is_row(const std::string& line) { return line.rfind("| ", 0) == 0; }
// For "| Install | 142 |", the first " |" after position 2 is at 9, giving substr(2, 7) =
// "Install"; a line with no " |" is its own name.
std::string row_name(const std::string& line) {
  const size_t end = line.find(" |", 2);
  return end == std::string::npos ? line : line.substr(2, end - 2);
}

// Where a block's rows lie among the doc's lines.
struct Block {
  bool timing = false;
  size_t rows_begin = 0;  // the line after the table's separator
  size_t rows_end = 0;    // past the last row
};

// False unless the block's markers and its table's header are there.
bool find_block(const std::vector<std::string>& lines, const std::string& name, Block* block) {
  const std::string open = "<!-- figures:" + name + " -->";
  const std::string open_timing = "<!-- figures:" + name + " timing -->";
  const std::string close = "<!-- /figures:" + name + " -->";
  size_t at = 0;
  while (at < lines.size() && lines[at] != open && lines[at] != open_timing) ++at;
  if (at == lines.size()) return false;
  block->timing = lines[at] == open_timing;
  while (at < lines.size() && lines[at] != close && lines[at].rfind("|-", 0) != 0) ++at;
  if (at == lines.size() || lines[at] == close) return false;
  block->rows_begin = ++at;
  while (at < lines.size() && is_row(lines[at])) ++at;
  block->rows_end = at;
  while (at < lines.size() && lines[at] != close) ++at;
  // A block that opens but never closes is refused as well.
  return at < lines.size();
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(text.substr(start, end - start));
  // With joined below this round-trips exactly: "a\nb\n" gives ["a", "b", ""], and joining
  // restores "a\nb\n".
  lines.push_back(text.substr(start));  // empty after a final newline
  return lines;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (size_t i = 0; i < lines.size(); ++i) text += (i == 0 ? "" : "\n") + lines[i];
  return text;
}

// Closing the descriptor on every return, including an ASSERT's early one, also drops the flock
// taken on it; copies are deleted so it is closed once.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

bool read_all(int fd, std::string* text) {
  char buffer[65536];
  // Reads until end of file; a negative count fails and leaves errno for the caller's message.
  for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) != 0;) {
    if (got < 0) return false;
    text->append(buffer, static_cast<size_t>(got));
  }
  return true;
}

// The doc is overwritten from offset 0 and truncated, so it stays the same file that other
// processes lock, rather than a new one.
bool replace_all(int fd, const std::string& text) {
  for (size_t done = 0; done < text.size();) {
    const ssize_t put =
        ::pwrite(fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
    // A write of zero bytes is taken as failure so the loop cannot spin.
    if (put <= 0) return false;
    done += static_cast<size_t>(put);
  }
  return ::ftruncate(fd, static_cast<off_t>(text.size())) == 0;
}

}  // namespace

void publish_figures(const std::vector<std::string>& cells) {
  const ::testing::UnitTest& unit = *::testing::UnitTest::GetInstance();
  const ::testing::TestInfo* test = unit.current_test_info();
  ASSERT_NE(test, nullptr) << "figures are published by a running test";
  const std::string suite_name = test->test_suite_name();
  // "Reliability/PowerCutCampaign" names the block PowerCutCampaign.
  const std::string block_name = after_last_slash(suite_name);
  // "EveryCut…/Install" gives the row name Install.
  const std::string name = after_last_slash(test->name());
  std::string row = "| " + name + " |";
  for (const std::string& cell : cells) row += " " + cell + " |";
  std::printf("figures:%s %s\n", block_name.c_str(), row.c_str());

  // The rows of the block: one for each test of the suite, in their order.
  std::vector<std::string> names;
  const ::testing::TestSuite& suite = *unit.current_test_suite();
  // Parameter names repeat across a suite's test patterns; each is kept once, in first-seen order.
  for (int i = 0; i < suite.total_test_count(); ++i) {
    const std::string each = after_last_slash(suite.GetTestInfo(i)->name());
    if (std::find(names.begin(), names.end(), each) == names.end()) names.push_back(each);
  }

  const char* mode = std::getenv("RELIABILITY_FIGURES");
  // An empty value counts as unset.
  const bool rewrite = mode != nullptr && *mode != '\0';
  ASSERT_TRUE(!rewrite || std::strcmp(mode, "rewrite") == 0)
      << "RELIABILITY_FIGURES=" << mode << ": its one value is rewrite";
  // A sample's figures are not the campaign's: only which rows there are is
  // compared.
  ASSERT_TRUE(!rewrite || kCampaignStride == 1)
      << "a sampled campaign's figures are not the doc's: rewrite them from the native suite";

  const std::string path = doc_path();
  // Comparing needs only read access and a shared lock; rewriting needs write access and an
  // exclusive lock, held until return.
  const Descriptor doc(::open(path.c_str(), (rewrite ? O_RDWR : O_RDONLY) | O_CLOEXEC));
  ASSERT_GE(doc.get(), 0) << path << ": " << std::strerror(errno);
  // Tests in other processes may be rewriting it too.
  ASSERT_EQ(::flock(doc.get(), rewrite ? LOCK_EX : LOCK_SH), 0)
      << path << ": " << std::strerror(errno);
  std::string text;
  ASSERT_TRUE(read_all(doc.get(), &text)) << path << ": " << std::strerror(errno);
  std::vector<std::string> lines = split_lines(text);

  Block block;
  ASSERT_TRUE(find_block(lines, block_name, &block))
      << kDocName << " has no block of figures " << block_name
      << "; add\n  <!-- figures:" << block_name
      << " -->\n  (the table's header and separator lines)\n  <!-- /figures:" << block_name
      << " -->\nand write its rows with\n  " << kRewriteCommand;
  // A repeated row name keeps its last line.
  std::map<std::string, std::string> committed;
  for (size_t i = block.rows_begin; i < block.rows_end; ++i)
    committed[row_name(lines[i])] = lines[i];

  if (!rewrite) {
    std::string differences;
    const auto found = committed.find(name);
    if (found == committed.end())
      differences += "  row " + name + " is missing; this run's:\n    " + row + "\n";
    else if (!block.timing && kCampaignStride == 1 && found->second != row)
      differences +=
          "  row " + name + ":\n    committed: " + found->second + "\n    this run:  " + row + "\n";
    // Rows named by no test of the suite are reported as stale.
    for (const auto& [each, line] : committed)
      if (std::find(names.begin(), names.end(), each) == names.end())
        differences += "  row " + each + ": no test of " + suite_name + " writes it\n";
    if (!differences.empty())
      ADD_FAILURE() << kDocName << ", figures:" << block_name << ", is not what this run gives:\n"
                    << differences << "Rewrite the doc's figures from a fresh run:\n  "
                    << kRewriteCommand << "\n(this block alone: --gtest_filter='" << suite_name
                    << ".*')";
    return;
  }

  // This test's row replaces or adds its own entry. Rows that other tests wrote earlier stay, in
  // suite order, and orphaned ones are dropped.
  committed[name] = row;
  std::vector<std::string> rows;
  for (const std::string& each : names)
    if (const auto found = committed.find(each); found != committed.end())
      rows.push_back(found->second);
  lines.erase(lines.begin() + static_cast<ptrdiff_t>(block.rows_begin),
              lines.begin() + static_cast<ptrdiff_t>(block.rows_end));
  lines.insert(lines.begin() + static_cast<ptrdiff_t>(block.rows_begin), rows.begin(), rows.end());
  const std::string rewritten = joined(lines);
  // An unchanged doc is not written at all.
  if (rewritten != text) {
    ASSERT_TRUE(replace_all(doc.get(), rewritten)) << path << ": " << std::strerror(errno);
  }
}

}  // namespace reliability
