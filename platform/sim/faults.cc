/*
 * Turns a rules text of fail, slow, status and powercut lines into FaultRules, and lets a
 * FaultInjector apply them to the camera's operations. load rereads root/faults each time,
 * resetting the rules, the per-operation counts and validity: a missing file means no faults,
 * while an unreadable or bad file leaves empty rules, marks the injector invalid and prints the
 * error. fails is asked before each operation. It tells the observer, fails everything with EIO
 * once power_cut has run, sleeps for matching slow rules, then counts the call per operation and
 * path and fails it when a fail rule names that count.
 */
#include "platform/sim/faults.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "platform/sim/host_files.h"
#include "platform/sim/text.h"

namespace platform::sim {
namespace {

// One entry of kErrnoNames: the word a fail rule may give and the value errno then takes.
struct ErrnoName {
  const char* name;
  int value;
};

// The errors a flash, file or bus operation of the camera can give.
constexpr ErrnoName kErrnoNames[] = {
    {"EPERM", EPERM},
    {"ENOENT", ENOENT},
    {"EINTR", EINTR},
    {"EIO", EIO},
    {"ENXIO", ENXIO},
    {"EBADF", EBADF},
    {"EAGAIN", EAGAIN},
    {"ENOMEM", ENOMEM},
    {"EACCES", EACCES},
    {"EFAULT", EFAULT},
    {"EBUSY", EBUSY},
    {"EEXIST", EEXIST},
    {"ENODEV", ENODEV},
    {"ENOTDIR", ENOTDIR},
    {"EISDIR", EISDIR},
    {"EINVAL", EINVAL},
    {"ENFILE", ENFILE},
    {"EMFILE", EMFILE},
    {"ENOTTY", ENOTTY},
    {"EFBIG", EFBIG},
    {"ENOSPC", ENOSPC},
    {"ESPIPE", ESPIPE},
    {"EROFS", EROFS},
    {"ENAMETOOLONG", ENAMETOOLONG},
    {"ELOOP", ELOOP},
    {"EOPNOTSUPP", EOPNOTSUPP},
    {"ETIMEDOUT", ETIMEDOUT},
    {"EREMOTEIO", EREMOTEIO},
    {"EBADMSG", EBADMSG},
    {"EUCLEAN", EUCLEAN},
    {"ENOTSUPP", kKernelEnotsupp},
};

struct OpName {
  const char* name;
  OpKind op;
};

// Both op_named and op_kind_name walk this table, so an operation listed here can be both parsed
// and printed; op_kind_name gives "?" for one not listed.
constexpr OpName kOpNames[] = {
    {"open", OpKind::kOpen},   {"read", OpKind::kRead},         {"write", OpKind::kWrite},
    {"erase", OpKind::kErase}, {"badblock", OpKind::kBadBlock}, {"info", OpKind::kInfo},
};

bool op_named(const std::string& word, OpKind* op) {
  for (const OpName& entry : kOpNames) {
    if (word == entry.name) {
      *op = entry.op;
      return true;
    }
  }
  return false;
}

// A decimal number from `low` to `high`, with nothing else around it.
bool parse_number(const std::string& text, uint64_t low, uint64_t high, uint64_t* value) {
  // Nineteen digits can reach at most 9999999999999999999, below UINT64_MAX, so strtoull cannot
  // overflow. The digit-only loop also rejects signs and spaces that strtoull would otherwise
  // accept.
  if (text.empty() || text.size() > 19) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  const uint64_t number = std::strtoull(text.c_str(), nullptr, 10);
  if (number < low || number > high) return false;
  *value = number;
  return true;
}

}  // namespace

const char* op_kind_name(OpKind op) {
  for (const OpName& entry : kOpNames)
    if (entry.op == op) return entry.name;
  return "?";
}

int errno_from_name(const std::string& name) {
  for (const ErrnoName& entry : kErrnoNames)
    if (name == entry.name) return entry.value;
  uint64_t number = 0;
  // A name not in the table may be a plain number from 1 to 4095, so "5" gives 5. Anything else
  // gives 0, which parse_faults reports as an unknown error.
  if (parse_number(name, 1, 4095, &number)) return static_cast<int>(number);
  return 0;
}

bool parse_faults(const std::string& text, const std::string& name, FaultRules* rules,
                  std::string* error) {
  // The rules are built here and moved out only after every line has parsed, so a failing text
  // leaves *rules as it was.
  FaultRules result;
  int powercut_line = 0;
  for (const SettingLine& line : setting_lines(text)) {
    const int line_number = line.number;
    const std::vector<std::string> words = split_words(line.text);
    auto fail = [&](const std::string& what) {
      *error = name + ":" + std::to_string(line_number) + ": " + what;
      return false;
    };

    const std::string& rule = words[0];
    const char* const unknown_op = "\" (open, read, write, erase, badblock or info)";

    if (rule == "fail") {
      if (words.size() < 3 || words.size() > 5) return fail("expected fail OP PATH [NTH [ERRNO]]");
      // Without NTH the rule hits the first matching call; without ERRNO it gives EIO.
      FaultRules::Fail entry{OpKind::kOpen, words[2], 1, EIO};
      if (!op_named(words[1], &entry.op))
        return fail("unknown operation \"" + words[1] + unknown_op);
      if (words.size() >= 4 && !parse_number(words[3], 1, UINT64_MAX >> 1, &entry.nth))
        return fail("bad count \"" + words[3] + "\" (1 or more)");
      if (words.size() == 5) {
        entry.error = errno_from_name(words[4]);
        if (entry.error == 0) return fail("unknown error \"" + words[4] + "\"");
      }
      result.fails.push_back(entry);
    } else if (rule == "slow") {
      if (words.size() != 4) return fail("expected slow OP PATH MICROSECONDS");
      FaultRules::Slow entry{OpKind::kOpen, words[2], 0};
      if (!op_named(words[1], &entry.op))
        return fail("unknown operation \"" + words[1] + unknown_op);
      if (!parse_number(words[3], 1, 1000000, &entry.microseconds))
        return fail("bad wait \"" + words[3] + "\" (1-1000000 microseconds)");
      result.slows.push_back(entry);
    } else if (rule == "status") {
      uint64_t code = 0;
      if (words.size() != 3) return fail("expected status WORD CODE");
      if (!parse_number(words[2], 0, 255, &code))
        return fail("bad status \"" + words[2] + "\" (0-255)");
      // A status word given twice keeps the code of its last line.
      result.statuses[words[1]] = static_cast<int>(code);
    } else if (rule == "powercut") {
      uint64_t n = 0;
      if (words.size() != 2) return fail("expected powercut N");
      if (!parse_number(words[1], 1, UINT64_MAX >> 1, &n))
        return fail("bad operation number \"" + words[1] + "\" (1 or more)");
      // Power goes only once: a second cut could never come, so the rules
      // do not mean what they say.
      if (result.powercut != 0)
        return fail("second powercut (line " + std::to_string(powercut_line) +
                    " has one; the power goes only once)");
      result.powercut = n;
      // Kept only so that a second powercut can name the line of the first.
      powercut_line = line_number;
    } else {
      return fail("unknown rule \"" + rule + "\" (fail, slow, status or powercut)");
    }
  }
  *rules = std::move(result);
  return true;
}

void FaultInjector::load(const std::string& root, Stream& err) {
  rules_ = FaultRules{};
  valid_ = true;
  seen_.clear();
  const std::string name = root + "/faults";
  struct stat st;
  if (::stat(name.c_str(), &st) != 0) return;  // no faults: everything works
  std::string text;
  std::string error;
  if (!read_file(name, &text)) {
    error = name + ": " + std::strerror(errno);
  } else if (parse_faults(text, name, &rules_, &error)) {
    return;
  }
  rules_ = FaultRules{};
  valid_ = false;
  print(err, "%s\n", error.c_str());
}

bool FaultInjector::fails(OpKind op, const std::string& path) {
  if (observer_) observer_(op, path);
  if (powered_off_) {
    errno = EIO;
    return true;
  }
  for (const FaultRules::Slow& rule : rules_.slows) {
    if (rule.op != op || rule.path != path) continue;
    const int kept = errno;
    timespec wait{static_cast<time_t>(rule.microseconds / 1000000),
                  static_cast<long>(rule.microseconds % 1000000 * 1000)};
    // On EINTR nanosleep leaves the time still to wait in `wait`, so the loop resumes rather than
    // restarting. For 250 microseconds the wait is {0, 250000} nanoseconds. The errno saved above
    // is restored, so a delay never changes what the caller sees.
    while (::nanosleep(&wait, &wait) != 0 && errno == EINTR) {
    }
    errno = kept;
  }
  // With no fail rules nothing is counted, so seen_ grows only while some rule could match.
  if (rules_.fails.empty()) return false;
  // Counts are kept for every operation and path, including paths no rule names. The third read of
  // a path gets 3 and so matches "fail read PATH 3"; later reads are not failed.
  const uint64_t nth = ++seen_[{op, path}];
  for (const FaultRules::Fail& rule : rules_.fails) {
    if (rule.op == op && rule.nth == nth && rule.path == path) {
      errno = rule.error;
      return true;
    }
  }
  return false;
}

// From here every call to fails gives EIO. With a handler set, it is called and -1 is returned
// with errno EIO. Without one, PowerCut carrying the operation number is thrown and nothing is
// returned.
int FaultInjector::power_cut(uint64_t operation) {
  powered_off_ = true;
  if (power_cut_handler_) {
    power_cut_handler_(operation);
  } else {
    throw PowerCut{operation};
  }
  errno = EIO;
  return -1;
}

}  // namespace platform::sim
