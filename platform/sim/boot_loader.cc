#include "platform/sim/boot_loader.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <vector>

#include "platform/platform.h"
#include "platform/sim/flash_device.h"
#include "platform/sim/geometry.h"
#include "platform/sim/host_files.h"

namespace platform::sim {
namespace {

constexpr char kMagic[8] = {'C', 'A', 'M', 'C', 'O', 'M', 'P', '1'};
constexpr size_t kComponentHeader = 64;

// Where the boot loader keeps its environment: one copy at the start of
// each environment partition, a CRC word, a flag byte, then the data.
constexpr size_t kCopySize = 0x40000;
constexpr size_t kCopyData = 5;
// The flash range the layout gives each copy: a save erases it (within the
// partition, and up to a bad block behind the copy) and writes the copy.
constexpr size_t kCopyRange = 0x80000;

uint32_t le32(const std::string& bytes, size_t at) {
  return static_cast<uint32_t>(static_cast<uint8_t>(bytes[at])) |
         static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + 1])) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + 2])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + 3])) << 24;
}

void put_le32(std::string& bytes, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>(value >> (8 * i));
}

uint32_t crc_of(const std::string& bytes, size_t at, size_t count) {
  return loader_crc32(reinterpret_cast<const uint8_t*>(bytes.data()) + at, count);
}

std::optional<std::string> file_bytes(const std::string& path) {
  std::ifstream stream(path, std::ios::binary);
  if (!stream) return std::nullopt;
  std::ostringstream text;
  text << stream.rdbuf();
  return text.str();
}

// One partition as the boot loader reaches it.
struct Partition {
  std::string bytes;  // the whole device
  Geometry geometry;

  bool block_bad(size_t block) const {
    return geometry.type == platform::kMtdNandFlash && block <= UINT32_MAX &&
           geometry.bad.count(static_cast<uint32_t>(block)) != 0;
  }
  // The good blocks in order: what a bad-block-skipping read walks.
  std::string good_blocks() const {
    std::string good;
    const size_t block = geometry.erasesize;
    for (size_t start = 0; start < bytes.size(); start += block)
      if (!block_bad(start / block)) good.append(bytes, start, block);
    return good;
  }
};

class Flash {
 public:
  explicit Flash(std::string root) : root_(std::move(root)) { read_partition_table(); }

  // The partition called `name`, or none when the table or the device
  // cannot be read.
  bool has(const std::string& name) const { return devices_.count(name) != 0; }
  // The device file of partition `name` (empty when the table has none).
  std::string path(const std::string& name) const {
    auto device = devices_.find(name);
    return device == devices_.end() ? std::string() : root_ + "/dev/" + device->second;
  }
  // Partition `name` as the kernel names its device ("/dev/mtd2").
  std::string device(const std::string& name) const {
    auto device = devices_.find(name);
    return device == devices_.end() ? std::string() : "/dev/" + device->second;
  }

  std::optional<Partition> partition(const std::string& name) const {
    auto device = devices_.find(name);
    if (device == devices_.end()) return std::nullopt;
    const std::string path = root_ + "/dev/" + device->second;
    auto bytes = file_bytes(path);
    auto geometry_text = file_bytes(path + ".geometry");
    if (!bytes || !geometry_text) return std::nullopt;
    Partition partition;
    std::string error;
    if (!parse_geometry(*geometry_text, path, &partition.geometry, &error)) return std::nullopt;
    partition.bytes = std::move(*bytes);
    return partition;
  }

 private:
  // The boot loader's partition list is the one the kernel shows: lines of
  // `mtdN: size erasesize "name"`.
  void read_partition_table() {
    auto table = file_bytes(root_ + "/proc/mtd");
    if (!table) return;
    std::istringstream lines(*table);
    for (std::string line; std::getline(lines, line);) {
      const size_t colon = line.find(':');
      const size_t open = line.find('"');
      const size_t close = line.rfind('"');
      if (colon == std::string::npos || open == std::string::npos || close <= open) continue;
      devices_[line.substr(open + 1, close - open - 1)] = line.substr(0, colon);
    }
  }

  std::string root_;
  std::map<std::string, std::string> devices_;  // partition name -> mtdN
};

struct Component {
  bool ok = false;
  bool headered = false;  // else it has no generation
  uint32_t generation = 0;
  std::string problem;
};

// Checks the component at the start of a partition's good blocks.
Component check_component(const Partition& partition, const std::string& kind, ImageCheck check) {
  Component result;
  const std::string data = partition.good_blocks();
  if (check == ImageCheck::kHeaderedImages &&
      (data.size() < sizeof kMagic || data.compare(0, sizeof kMagic, kMagic, sizeof kMagic) != 0)) {
    result.ok = true;
    return result;
  }
  if (data.size() < kComponentHeader ||
      data.compare(0, sizeof kMagic, kMagic, sizeof kMagic) != 0) {
    result.problem = "no image header";
    return result;
  }
  if (crc_of(data, 0, 28) != le32(data, 28)) {
    result.problem = "image header damaged";
    return result;
  }
  std::string stored_kind(data.data() + 8, 8);
  stored_kind.resize(stored_kind.find('\0') == std::string::npos ? 8 : stored_kind.find('\0'));
  if (stored_kind != kind) {
    result.problem = "holds a " + stored_kind + " image";
    return result;
  }
  const uint32_t length = le32(data, 20);
  if (length > data.size() - kComponentHeader) {
    result.problem = "image longer than the partition";
    return result;
  }
  if (crc_of(data, kComponentHeader, length) != le32(data, 24)) {
    result.problem = "image incomplete (checksum differs)";
    return result;
  }
  result.ok = true;
  result.headered = true;
  result.generation = le32(data, 16);
  return result;
}

struct EnvCopy {
  bool valid = false;
  uint8_t flag = 0;
  std::string data;
};

EnvCopy read_copy(const Partition& partition) {
  EnvCopy copy;
  if (partition.bytes.size() < kCopySize) return copy;
  // A copy on a bad block cannot be trusted, whatever its bytes say.
  for (size_t at = 0; at < kCopySize; at += partition.geometry.erasesize)
    if (partition.block_bad(at / partition.geometry.erasesize)) return copy;
  copy.valid =
      crc_of(partition.bytes, kCopyData, kCopySize - kCopyData) == le32(partition.bytes, 0);
  copy.flag = static_cast<uint8_t>(partition.bytes[4]);
  copy.data = partition.bytes.substr(kCopyData, kCopySize - kCopyData);
  return copy;
}

// Which copy is newer when both are valid. NAND keeps a counter that wraps
// (0 follows 255); NOR marks the copy in use 1 and the superseded one 0.
int newer_copy(uint8_t type, uint8_t flag0, uint8_t flag1) {
  if (type == platform::kMtdNandFlash) {
    if (flag0 == 255 && flag1 == 0) return 1;
    if (flag1 == 255 && flag0 == 0) return 0;
    return flag1 > flag0 ? 1 : 0;
  }
  if (flag0 == 1 && flag1 == 0) return 0;
  if (flag0 == 0 && flag1 == 1) return 1;
  if (flag0 == flag1) return 0;
  if (flag0 == 0xFF) return 0;
  if (flag1 == 0xFF) return 1;
  return 0;
}

// The entries in their order: a save keeps it.
using Entries = std::vector<std::pair<std::string, std::string>>;

// The entries, or none when the list has no end. Of two entries of one name
// the later stands, as the boot loader imports them.
std::optional<Entries> entries_of(const std::string& data) {
  Entries entries;
  size_t start = 0;
  while (true) {
    const size_t nul = data.find('\0', start);
    if (nul == std::string::npos) return std::nullopt;
    if (nul == start) return entries;
    const std::string entry = data.substr(start, nul - start);
    const size_t equals = entry.find('=');
    if (equals != std::string::npos) {
      const std::string name = entry.substr(0, equals);
      bool seen = false;
      for (auto& [known, value] : entries)
        if (known == name) {
          value = entry.substr(equals + 1);
          seen = true;
        }
      if (!seen) entries.emplace_back(name, entry.substr(equals + 1));
    }
    start = nul + 1;
  }
}

const std::string* find_entry(const Entries& entries, const std::string& name) {
  for (const auto& [known, value] : entries)
    if (known == name) return &value;
  return nullptr;
}

std::string entry_or_empty(const Entries& entries, const std::string& name) {
  const std::string* value = find_entry(entries, name);
  return value != nullptr ? *value : std::string();
}

// setenv: a value replaces the entry where it stands or joins the end; none
// removes it.
void set_entry(Entries& entries, const std::string& name, const std::optional<std::string>& value) {
  for (auto it = entries.begin(); it != entries.end(); ++it) {
    if (it->first != name) continue;
    if (value)
      it->second = *value;
    else
      entries.erase(it);
    return;
  }
  if (value) entries.emplace_back(name, *value);
}

// A decimal as the boot counter reads one: digits, anything else ends it.
unsigned long decimal(const std::string& text) {
  unsigned long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9' || value > 100000000) break;
    value = value * 10 + static_cast<unsigned long>(c - '0');
  }
  return value;
}

// The slot of a kernel or file-system partition name ("ker2", "fs1"): 1, 2 or 0.
int slot_of(const std::string& name, const char* prefix) {
  const std::string want = prefix;
  if (name == want + "1") return 1;
  if (name == want + "2") return 2;
  return 0;
}

// The digit after the first `marker` in `text`: '1', '2', or 0.
char slot_digit(const std::string& text, const char* marker) {
  const size_t at = text.find(marker);
  if (at == std::string::npos) return 0;
  const size_t digit = at + std::char_traits<char>::length(marker);
  if (digit >= text.size() || (text[digit] != '1' && text[digit] != '2')) return 0;
  return text[digit];
}

// Commands of `text` as the boot loader's shell splits them: at ';' and
// blanks, with single quotes keeping a word whole.
std::vector<std::vector<std::string>> commands_of(const std::string& text) {
  std::vector<std::vector<std::string>> commands(1);
  std::string word;
  bool in_word = false;
  bool quoted = false;
  for (char c : text) {
    if (quoted) {
      if (c == '\'')
        quoted = false;
      else
        word += c;
      continue;
    }
    if (c == '\'') {
      quoted = in_word = true;
    } else if (c == ';' || c == ' ' || c == '\t') {
      if (in_word) commands.back().push_back(word);
      word.clear();
      in_word = false;
      if (c == ';') commands.emplace_back();
    } else {
      word += c;
      in_word = true;
    }
  }
  if (in_word) commands.back().push_back(word);
  return commands;
}

BootOutcome stop(const std::string& stage, const std::string& reason) {
  BootOutcome outcome;
  outcome.stage = stage;
  outcome.reason = reason;
  return outcome;
}

// The boot loader's flash-changing operations over the power-ons of one
// boot, and the one at which the power goes.
class LoaderPower {
 public:
  explicit LoaderPower(uint64_t cut_at) : cut_at_(cut_at) {}

  // Whether the operation about to be done is the one cut off.
  bool cut_due() const { return cut_at_ != 0 && operations_.size() + 1 == cut_at_; }
  // Records an operation done (half done when it was the one cut off).
  void done(const char* op, const std::string& device, uint32_t start, uint32_t length) {
    char numbers[32];
    std::snprintf(numbers, sizeof numbers, " 0x%08x 0x%08x", start, length);
    operations_.push_back(std::string(op) + " " + device + numbers);
  }
  const std::vector<std::string>& operations() const { return operations_; }
  // The outcome of the cut: the camera is off.
  BootOutcome outcome() const {
    BootOutcome off;
    off.stage = "power";
    off.reason = "cut at the boot loader's flash operation " + std::to_string(cut_at_) + ": " +
                 operations_.back();
    return off;
  }

 private:
  uint64_t cut_at_;
  std::vector<std::string> operations_;
};

// Restarts the watchdog makes before the simulation calls the camera dead.
constexpr int kMaxRestarts = 64;
// `run` inside `run`: deeper than this is a loop.
constexpr int kMaxRunDepth = 16;

// One power-on of the boot loader: load the environment, count the boot,
// run bootcmd or altbootcmd.
class Loader {
 public:
  Loader(const Flash& flash, ImageCheck check, LoaderPower& power)
      : flash_(flash), check_(check), power_(power) {}

  // The outcome; *watchdog when the kernel started did not come up and the
  // counter is armed, so the watchdog restarts the camera.
  BootOutcome power_on(bool* watchdog) {
    *watchdog = false;
    if (auto stopped = load()) return *stopped;
    // U-Boot's boot counter in the environment: it counts, and reads the
    // count, only while an upgrade is on trial.
    const bool counting = entry_or_empty(entries_, "upgrade_available") == "1";
    unsigned long bootcount = 0;
    if (counting) {
      bootcount = decimal(entry_or_empty(entries_, "bootcount")) + 1;
      set_entry(entries_, "bootcount", std::to_string(bootcount));
      if (!save()) return with_environment(power_.outcome());
    }
    const unsigned long limit = limit_of(entry_or_empty(entries_, "bootlimit"));
    const char* command = limit != 0 && bootcount > limit ? "altbootcmd" : "bootcmd";
    bootcmd_ = entry_or_empty(entries_, "bootcmd");
    if (auto outcome = run(command, entry_or_empty(entries_, command), 0)) {
      *watchdog = !outcome->boots && did_not_come_up_ && counting && limit != 0;
      return with_environment(*outcome);
    }
    if (std::string(command) == "altbootcmd")
      return with_environment(stop("altbootcmd", "ends without booting"));
    return with_environment(stop("bootcmd", "names no kernel partition: \"" + bootcmd_ + "\""));
  }

  // The slot whose kernel bootm started (0 before one).
  int slot_tried() const { return slot_tried_; }

 private:
  // A decimal of at least 1, or 0: no limit.
  static unsigned long limit_of(const std::string& text) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return 0;
    return decimal(text);
  }

  std::optional<BootOutcome> load() {
    env_[0] = flash_.partition("env1");
    env_[1] = flash_.partition("env2");
    if (!env_[0] || !env_[1]) return stop("env", "no environment partitions");
    type_ = env_[0]->geometry.type;
    if (env_[1]->geometry.type != type_) return stop("env", "the copies are on different flash");
    const EnvCopy copies[2] = {read_copy(*env_[0]), read_copy(*env_[1])};
    if (copies[0].valid && copies[1].valid) {
      chosen_ = newer_copy(type_, copies[0].flag, copies[1].flag);
    } else if (copies[0].valid || copies[1].valid) {
      chosen_ = copies[0].valid ? 0 : 1;
    } else {
      // The built-in environment boots from the network, not from flash.
      return stop("env", "no valid copy, the built-in environment boots from the network");
    }
    flag_ = copies[chosen_].flag;
    auto entries = entries_of(copies[chosen_].data);
    if (!entries) return stop("env", "copy " + std::to_string(chosen_) + " has no end of list");
    entries_ = std::move(*entries);
    return std::nullopt;
  }

  // saveenv, with the redundancy of the tool's own save: the other copy
  // first, then the one loaded; on NAND their counters raised by one and
  // two, on NOR the other marked active and the loaded one obsolete. False
  // when the power went meanwhile.
  bool save() {
    std::string data;
    for (const auto& [name, value] : entries_) data += name + "=" + value + '\0';
    data += '\0';
    if (data.size() > kCopySize - kCopyData) return true;  // U-Boot refuses it too
    data.resize(kCopySize - kCopyData, '\0');
    const uint32_t crc = crc_of(data, 0, data.size());
    const int target = 1 - chosen_;
    const bool nand = type_ == platform::kMtdNandFlash;
    if (!write_copy(target, crc, nand ? static_cast<uint8_t>(flag_ + 1) : uint8_t{1}, data) ||
        !write_copy(chosen_, crc, nand ? static_cast<uint8_t>(flag_ + 2) : uint8_t{0}, data))
      return false;
    if (nand) {
      flag_ = static_cast<uint8_t>(flag_ + 2);
    } else {
      chosen_ = target;
      flag_ = 1;
    }
    return true;
  }

  // Writes one copy as saveenv does: erases the copy's range, then
  // programs the copy. False when the power went during either.
  bool write_copy(int row, uint32_t crc, uint8_t flag, const std::string& data) {
    Partition& partition = *env_[row];
    const size_t block = partition.geometry.erasesize;
    if (partition.bytes.size() < kCopySize) return true;
    for (size_t at = 0; at < kCopySize; at += block)
      if (partition.block_bad(at / block)) return true;
    std::string copy(kCopyData, '\0');
    put_le32(copy, 0, crc);
    copy[4] = static_cast<char>(flag);
    copy += data;
    const std::string name = row == 0 ? "env1" : "env2";
    const int fd = ::open(flash_.path(name).c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return true;
    // The device owns the descriptor from here on.
    FlashDevice device(partition.geometry, static_cast<uint32_t>(partition.bytes.size()), fd);
    // Behind the copy, the range is erased up to a bad block.
    size_t blocks = std::min(partition.bytes.size() / block, (kCopyRange + block - 1) / block);
    for (size_t at = (kCopySize + block - 1) / block; at < blocks; ++at)
      if (partition.block_bad(at)) blocks = at;
    const auto erase_length = static_cast<uint32_t>(blocks * block);
    bool torn = power_.cut_due();
    if (device.erase(0, erase_length, torn) != 0) return true;
    power_.done("erase", flash_.device(name), 0, erase_length);
    if (torn) return false;
    torn = power_.cut_due();
    if (device.program(copy.data(), copy.size(), 0, torn) != static_cast<ssize_t>(copy.size()))
      return true;
    power_.done("write", flash_.device(name), 0, static_cast<uint32_t>(copy.size()));
    if (torn) return false;
    partition.bytes.replace(0, erase_length, erase_length, '\xFF');
    partition.bytes.replace(0, copy.size(), copy);
    return true;
  }

  BootOutcome with_environment(BootOutcome outcome) const {
    outcome.copy = chosen_;
    outcome.environment.clear();
    for (const auto& [name, value] : entries_) outcome.environment[name] = value;
    return outcome;
  }

  // Runs `text`, the value of `variable`: an outcome once bootm was reached
  // or the boot stopped, none when the commands ran out.
  std::optional<BootOutcome> run(const std::string& variable, const std::string& text, int depth) {
    for (const auto& words : commands_of(text)) {
      if (words.empty()) continue;
      const std::string& verb = words[0];
      if (verb == "setenv" && words.size() >= 2) {
        std::optional<std::string> value;
        for (size_t i = 2; i < words.size(); ++i)
          value = value ? *value + " " + words[i] : words[i];
        set_entry(entries_, words[1], value);
      } else if (verb == "saveenv" && words.size() == 1) {
        if (!save()) return power_.outcome();
      } else if (verb == "run" && words.size() >= 2) {
        if (depth + 1 >= kMaxRunDepth) return stop(variable, "run nests too deep");
        for (size_t i = 1; i < words.size(); ++i) {
          const std::string* called = find_entry(entries_, words[i]);
          if (called == nullptr) return stop(variable, "run: \"" + words[i] + "\" not defined");
          if (auto outcome = run(words[i], *called, depth + 1)) return outcome;
        }
      } else if (verb == "nand" && words.size() >= 4 && words.size() <= 5 && words[1] == "read") {
        if (!flash_.has(words[3])) return stop(words[3], "no partition");
        memory_[words[2]] = words[3];
      } else if (verb == "bootm" && words.size() == 2) {
        return bootm(words[1]);
      } else {
        return stop(variable, "unknown command \"" + verb + "\"");
      }
    }
    return std::nullopt;
  }

  // Starts the kernel loaded at `address` with the boot arguments of the
  // environment as it now stands.
  BootOutcome bootm(const std::string& address) {
    auto loaded = memory_.find(address);
    const std::string kernel_name = loaded == memory_.end() ? std::string() : loaded->second;
    if (slot_of(kernel_name, "ker") == 0)
      return stop("bootcmd", "names no kernel partition: \"" + bootcmd_ + "\"");
    const std::string bootargs = entry_or_empty(entries_, "bootargs");
    const char fs_digit = slot_digit(bootargs, "=fs");
    if (fs_digit == 0) return stop("bootargs", "names no file system: \"" + bootargs + "\"");
    const std::string fs_name = std::string("fs") + fs_digit;
    slot_tried_ = slot_of(kernel_name, "ker");

    auto kernel_partition = flash_.partition(kernel_name);
    if (!kernel_partition) return stop(kernel_name, "no partition");
    Component kernel = check_component(*kernel_partition, "ker", check_);
    did_not_come_up_ = true;
    if (!kernel.ok) return stop(kernel_name, kernel.problem);
    auto fs_partition = flash_.partition(fs_name);
    if (!fs_partition) {
      did_not_come_up_ = false;
      return stop(fs_name, "no partition");
    }
    Component fs = check_component(*fs_partition, "fs", check_);
    if (!fs.ok) return stop(fs_name, fs.problem);

    // A kernel without a header has no generation to compare.
    const bool generations_known = kernel.headered && fs.headered;
    if (slot_tried_ != fs_digit - '0' ||
        (generations_known && kernel.generation != fs.generation)) {
      auto generation = [](const Component& image) {
        return image.headered ? " (generation " + std::to_string(image.generation) + ")"
                              : std::string();
      };
      return stop("slots", "kernel from " + kernel_name + generation(kernel) +
                               ", file system from " + fs_name + generation(fs));
    }
    did_not_come_up_ = false;
    BootOutcome outcome;
    outcome.boots = true;
    outcome.slot = slot_tried_;
    outcome.generation = generations_known ? kernel.generation : 0;
    return outcome;
  }

  const Flash& flash_;
  ImageCheck check_;
  LoaderPower& power_;
  std::optional<Partition> env_[2];
  uint8_t type_ = 0;
  int chosen_ = 0;
  uint8_t flag_ = 0;
  Entries entries_;
  std::string bootcmd_;                        // as loaded, for the reports
  std::map<std::string, std::string> memory_;  // load address -> partition read there
  int slot_tried_ = 0;
  bool did_not_come_up_ = false;
};

}  // namespace

uint32_t loader_crc32(const uint8_t* data, size_t count) {
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t n = 0; n < 256; ++n) {
      uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[n] = c;
    }
    return t;
  }();
  uint32_t c = 0xFFFFFFFFu;
  for (size_t i = 0; i < count; ++i) c = table[(c ^ data[i]) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

std::string make_component(const std::string& kind, uint32_t generation, size_t body_length) {
  std::string bytes(kComponentHeader + body_length, '\0');
  bytes.replace(0, sizeof kMagic, kMagic, sizeof kMagic);
  bytes.replace(8, std::min<size_t>(kind.size(), 8), kind, 0, 8);
  // Bodies differ by kind and generation, and no page of them is erased
  // flash, so a page left out or torn shows in the checksum.
  uint32_t state = generation * 7919u + static_cast<uint32_t>(kind.size()) * 104729u + kind[0];
  for (size_t i = kComponentHeader; i < bytes.size(); ++i) {
    state = state * 1103515245u + 12345u;
    bytes[i] = static_cast<char>((state >> 16) % 0xFF);
  }
  put_le32(bytes, 16, generation);
  put_le32(bytes, 20, static_cast<uint32_t>(body_length));
  put_le32(bytes, 24, crc_of(bytes, kComponentHeader, body_length));
  put_le32(bytes, 28, crc_of(bytes, 0, 28));
  return bytes;
}

// The line mkcamera --boot prints, which checks outside the project read:
// the generation stays in the outcome, out of the line.
std::string BootOutcome::describe() const {
  if (!boots) return "does not boot: " + stage + ": " + reason;
  std::string line = "boots slot " + std::to_string(slot);
  if (failed_boots == 0) return line;
  return line + " (slot " + std::to_string(failed_slot) + " did not boot " +
         std::to_string(failed_boots) + " times)";
}

BootOutcome boot_camera(const std::string& root, ImageCheck check, uint64_t powercut) {
  const Flash flash(root);

  // The boot ROM starts the boot loader from its partition.
  auto uboot = flash.partition("uboot");
  if (!uboot) return stop("uboot", "no partition");
  if (Component loader = check_component(*uboot, "uboot", check); !loader.ok)
    return stop("uboot", loader.problem);

  int failed_slot = 0;
  int failed_boots = 0;
  LoaderPower power(powercut);
  for (int restarts = 0;; ++restarts) {
    Loader loader(flash, check, power);
    bool watchdog = false;
    BootOutcome outcome = loader.power_on(&watchdog);
    outcome.flash = power.operations();
    if (!watchdog) {
      outcome.failed_slot = failed_slot;
      outcome.failed_boots = failed_boots;
      return outcome;
    }
    failed_slot = loader.slot_tried();
    ++failed_boots;
    // A counter that never reaches its limit, or a fall-back that does not
    // boot either, would restart for ever.
    if (restarts + 1 >= kMaxRestarts) {
      BootOutcome stopped = stop("watchdog", "restarted " + std::to_string(kMaxRestarts) +
                                                 " times, the last: " + outcome.reason);
      stopped.copy = outcome.copy;
      stopped.environment = std::move(outcome.environment);
      stopped.flash = std::move(outcome.flash);
      return stopped;
    }
  }
}

BootOutcome restart_camera(const std::string& root, uint64_t powercut) {
  BootOutcome outcome = boot_camera(root, ImageCheck::kHeaderedImages, powercut);
  if (!outcome.boots) return outcome;
  // The kernel shows its command line as one line. It is replaced whole, so
  // a reader never finds it half written, and a link in its place is
  // replaced rather than followed off the camera.
  const std::string text = outcome.environment.at("bootargs") + "\n";
  const std::string path = root + "/proc/cmdline";
  const std::string fresh = path + ".boot";
  const int fd = ::open(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  bool written =
      fd >= 0 && pwrite_all(fd, reinterpret_cast<const uint8_t*>(text.data()), text.size(), 0);
  int error = errno;
  if (fd >= 0 && ::close(fd) != 0 && written) {
    written = false;
    error = errno;
  }
  if (written && ::rename(fresh.c_str(), path.c_str()) != 0) {
    written = false;
    error = errno;
  }
  if (!written && fd >= 0) ::unlink(fresh.c_str());
  if (!written) {
    BootOutcome failed = stop("proc/cmdline", std::strerror(error));
    failed.flash = std::move(outcome.flash);
    failed.copy = outcome.copy;
    failed.environment = std::move(outcome.environment);
    return failed;
  }
  return outcome;
}

}  // namespace platform::sim
