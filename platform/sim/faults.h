// Faults of the simulated camera: the rules of R/faults, and the injector
// that makes the operations they name fail and cuts the power.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/output.h"

namespace platform::sim {

// The kernel's internal ENOTSUPP: what the MTD lock requests give on NAND.
inline constexpr int kKernelEnotsupp = 524;

// The kinds of operation a fault rule can name; every open, transfer and
// flash request of the simulation is exactly one of them.
enum class OpKind : uint8_t {
  kOpen = 0,
  kRead = 1,      // read, pread, an I2C byte read
  kWrite = 2,     // write, pwrite
  kErase = 3,     // MEMERASE
  kBadBlock = 4,  // MEMGETBADBLOCK
  kInfo = 5,      // MEMGETINFO
};

// The rule word of an operation kind ("open", "read", ...).
const char* op_kind_name(OpKind op);

// What R/faults asks for, one rule a line ('#' starts a comment):
//   fail OP PATH [NTH [ERRNO]]  the NTH (default 1) OP on PATH, as the tool
//                               names it, fails with ERRNO (default EIO; a
//                               name such as ENOSPC, or a number)
//   status WORD CODE            a shell command whose first word is WORD (or
//                               ends in /WORD) is not carried out and returns
//                               CODE (0-255); a pipe then gives no output
//   powercut N                  the Nth flash-changing operation of the run is
//                               left half done and the power goes
//   slow OP PATH MICROSECONDS   every OP on PATH first waits that long (at most
//                               a second), so that a reader of the progress
//                               sees each stage of a slow flash
struct FaultRules {
  struct Fail {
    OpKind op;
    std::string path;
    uint64_t nth;
    int error;
  };
  struct Slow {
    OpKind op;
    std::string path;
    uint64_t microseconds;
  };
  std::vector<Fail> fails;
  std::vector<Slow> slows;
  std::map<std::string, int> statuses;
  uint64_t powercut = 0;  // 0: none
};

// Parses the text of a faults file. On failure returns false and sets
// *error to "NAME:LINE: what is wrong" (without a final newline).
bool parse_faults(const std::string& text, const std::string& name, FaultRules* rules,
                  std::string* error);

// The errno value of a name such as "EIO" or of a decimal number; 0 when it
// names none.
int errno_from_name(const std::string& name);

// What the default power-cut handler throws: the process that owns the
// platform is to stop as a camera that loses power. Deliberately no
// std::exception, so no handler in the tool can mistake it for an error.
struct PowerCut {
  uint64_t operation;  // the number of the cut operation, from 1
};

// Applies the fault rules of one simulated camera to its operations.
class FaultInjector {
 public:
  // Reads the rules of ROOT/faults afresh, as a new run would, and counts
  // operations from zero again (the power-cut count is the caller's). When
  // the file exists but cannot be read or parsed, the reason goes to `err`,
  // no rule applies and valid() is false.
  void load(const std::string& root, Stream& err);
  bool valid() const { return valid_; }
  const FaultRules& rules() const { return rules_; }

  // Whether the operation about to run fails, by a rule or because the power
  // is off (errno is then set); counts it for the rules that name it. The
  // observer sees it first; a slow rule's wait comes before the answer.
  bool fails(OpKind op, const std::string& path);
  // Whether the flash-changing operation numbered `operation` (from 1) is
  // the one cut off.
  bool cut_due(uint64_t operation) const {
    return rules_.powercut != 0 && operation == rules_.powercut;
  }
  // The power goes after the cut operation `operation` was half done: the
  // handler runs (the default throws PowerCut), then every operation fails
  // with EIO. Returns -1 with errno EIO.
  int power_cut(uint64_t operation);
  bool powered_off() const { return powered_off_; }

  using PowerCutHandler = std::function<void(uint64_t operation)>;
  void set_power_cut_handler(PowerCutHandler handler) { power_cut_handler_ = std::move(handler); }
  using OperationObserver = std::function<void(OpKind op, const std::string& path)>;
  void set_operation_observer(OperationObserver observer) { observer_ = std::move(observer); }

 private:
  FaultRules rules_;
  bool valid_ = true;
  std::map<std::pair<OpKind, std::string>, uint64_t> seen_;  // operations asked per kind and path
  PowerCutHandler power_cut_handler_;
  bool powered_off_ = false;
  OperationObserver observer_;
};

}  // namespace platform::sim
