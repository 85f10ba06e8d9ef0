// Parsing and checking of mkcamera's command line.
#include "tools/mkcamera/options.h"

#include <getopt.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "bootenv/bootenv.h"
#include "eeprom/dm2016.h"
#include "image/keyring.h"
#include "tools/split.h"

namespace mkcamera {

// Text for -h and --help. parse_options only sets *help and returns, so the caller prints it. The
// default sizes listed near its end must stay in step with kDefaultSizes, and the error texts
// below repeat its limits.
const char kHelp[] =
    "Usage: mkcamera [OPTION]... ROOT\n"
    "  or:  mkcamera --boot ROOT\n"
    "  or:  mkcamera --show-boot ROOT\n"
    "Creates a simulated camera for update-sim in the directory ROOT. ROOT is made\n"
    "when missing (its parent must exist) and must be empty unless --force is given.\n"
    "\n"
    "  --boot               restart the camera in ROOT instead: boot it as its boot\n"
    "                       loader would, as update-sim does after a reboot, write\n"
    "                       the boot arguments started to proc/cmdline and print\n"
    "                       the slot that booted (\"boots slot N\"); when nothing\n"
    "                       boots, print why on standard error, leave proc/cmdline\n"
    "                       as it was and exit with status 1\n"
    "  --show-boot          print what the boot loader of the camera in ROOT would\n"
    "                       do, changing nothing: the outcome (\"boots slot N\" or\n"
    "                       \"does not boot: ...\"), then \"copy env1\", \"copy env2\"\n"
    "                       or \"copy none\", then the variables of that copy,\n"
    "                       NAME=VALUE in name order, one a line, a backslash in\n"
    "                       VALUE written \\\\ and a newline \\n\n"
    "\n"
    "Flash (ten NAND partitions dev/mtd0..dev/mtd9, erased to 0xFF):\n"
    "  --size NAME=SIZE     size of partition NAME (uboot env1 env2 ker1 ker2 fs1\n"
    "                       fs2 cfg oem rsd; ker, fs or env for both of a pair).\n"
    "                       SIZE is bytes in decimal or 0x hex, with an optional\n"
    "                       k (KiB) or M (MiB) suffix, a whole number of erase\n"
    "                       blocks, at most 1024M. Repeatable\n"
    "  --bad NAME:BLOCK[,BLOCK]...\n"
    "                       the flash reports these erase blocks (from 0) of the\n"
    "                       NAND partition NAME bad (their contents are written as\n"
    "                       for good blocks). Repeatable\n"
    "  --nor-env            env1 and env2 are NOR flash: 64 KiB erase blocks,\n"
    "                       512k each\n"
    "\n"
    "Running system:\n"
    "  --slot 1|2           the slot the kernel was booted from (default 1): it is\n"
    "                       named in proc/cmdline and in the default bootargs and\n"
    "                       bootcmd\n"
    "\n"
    "Boot environment (one copy in env1, one in env2):\n"
    "  --env MODE           default: the variables listed below; empty: valid\n"
    "                       copies of an empty list; corrupt: the variables with\n"
    "                       both CRCs wrong; corrupt0, corrupt1: only the CRC of\n"
    "                       copy 0 (env1) or copy 1 (env2) wrong; none: env1 and\n"
    "                       env2 erased\n"
    "  --flags A,B          flag bytes of copy 0 and copy 1, 0-255 each. Default:\n"
    "                       NAND 2,1 (counters: copy 0 is newer); NOR 1,0 (copy 0\n"
    "                       active, copy 1 obsolete)\n"
    "  --set NAME=VALUE     add a variable at the end, or replace its value where\n"
    "                       it stands. VALUE takes escapes. Repeatable\n"
    "  --unset NAME         remove a variable. Repeatable\n"
    "                       --set and --unset apply in command-line order to the\n"
    "                       list that --env chose\n"
    "\n"
    "Identity EEPROM (dev/i2c-2, 256 bytes) and files under tmp/:\n"
    "  --chipinfo STR       chip information in EEPROM bytes 0-31, at most 32\n"
    "                       bytes, a shorter one followed by zero bytes; takes\n"
    "                       escapes (default VTC29H6301SA100E0110N00040000000).\n"
    "                       Bytes 32-255 are 0xFF\n"
    "  --silent-eeprom      dev/i2c-2 is empty: a bus with no chip on it\n"
    "  --no-eeprom          no dev/i2c-2: the bus cannot be opened\n"
    "  --sensor TEXT        write tmp/sensor_type holding exactly TEXT (after\n"
    "                       escapes), e.g. --sensor 'imx327\\n'; absent otherwise\n"
    "  --codec TEXT         the same for tmp/codec_type\n"
    "  --keyring FILE       copy FILE to etc/update/trusted-keys.pem: the camera\n"
    "                       then installs only images signed by one of its keys\n"
    "  --security-version N write N to etc/update/security-version: the lowest\n"
    "                       security version of a signed image the camera takes\n"
    "\n"
    "  --force              accept a non-empty ROOT: every file listed below is\n"
    "                       rewritten, the optional ones this run does not make are\n"
    "                       removed, and so are update-sim's shell.log, flash.log,\n"
    "                       faults and mnt/nand/upfw.log; anything else is left\n"
    "  -h, --help           this text\n"
    "\n"
    "Escapes in VALUE, STR and TEXT: \\n newline, \\t tab, \\r carriage return,\n"
    "\\\\ backslash, \\0 zero byte, \\xHH the byte with the two hex digits HH. Any\n"
    "other backslash is an error; VALUE cannot hold a zero byte.\n"
    "\n"
    "Default sizes: uboot 1M, env1 512k, env2 512k, ker1 4M, ker2 4M, fs1 16M,\n"
    "fs2 16M, cfg 2M, oem 2M, rsd 2M. NAND geometry: erasesize 131072, writesize\n"
    "2048, oobsize 64.\n"
    "\n"
    "Default environment, in this order (N is the slot):\n"
    "  bootargs=mem=148M console=ttyAMA0,115200 ubi.mtd=fsN root=ubi0:rootfs rw\n"
    "           rootfstype=ubifs init=/linuxrc   (one line)\n"
    "  bootcmd=nand read 0x82000000 kerN 0x400000; bootm 0x82000000\n"
    "  bootdelay=1  baudrate=115200  ethaddr=00:11:22:33:44:55\n"
    "  ipaddr=192.168.1.10  serverip=192.168.1.1  netmask=255.255.255.0\n"
    "  gateway=192.168.1.1\n"
    "  uboot, ker1, ker2, fs1, fs2: firmware records\n"
    "    P=name:P<TAB>ver:0xVVVVVVVV<TAB>size:S<TAB>date:0x07e60304<BLANK>\n"
    "  with versions uboot 4.2.2.36 (04020224), ker 4.2.2.10 (0402020a),\n"
    "  fs 40.7.0.80 (28070050), and sizes S uboot 212992, ker 2359296,\n"
    "  fs 11534336, each cut to its partition's size.\n"
    "\n"
    "Files made in ROOT: dev/mtd0..dev/mtd9 and dev/mtdN.geometry, proc/mtd,\n"
    "proc/cmdline, dev/i2c-2, tmp/sensor_type, tmp/codec_type,\n"
    "etc/update/trusted-keys.pem and etc/update/security-version when asked for,\n"
    "and the directories tmp/, mnt/nand/ and dev/shm/.\n"
    "\n"
    "Nothing is printed on success. Exit status: 0 created (or booted), 1 a file\n"
    "could not be written (or nothing booted), 2 bad input (nothing written).\n";

using bootcfg::kEnv1;
using bootcfg::kEnv2;
using bootcfg::kPartitionNames;

// Every parse error goes through here. It always throws, so code after a call to bad is reached
// only on valid input. parse_env_mode relies on this to end without a return.
void bad(const std::string& message) { throw BadInput{message}; }

// True only for env1 and env2, and only with --nor-env. check_options uses it to choose the erase
// size and the NOR-only rules for each partition.
bool is_nor(const Options& options, size_t index) {
  return options.nor_env && (index == kEnv1 || index == kEnv2);
}

namespace {

// Indexed like kPartitionNames (uboot env1 env2 ker1 ker2 fs1 fs2 cfg oem rsd). parse_options
// copies it into options.sizes before reading arguments, so each --size overrides only the entries
// it names.
constexpr uint64_t kDefaultSizes[kPartitionCount] = {1 * kMiB, 512 * kKiB, 512 * kKiB, 4 * kMiB,
                                                     4 * kMiB, 16 * kMiB,  16 * kMiB,  2 * kMiB,
                                                     2 * kMiB, 2 * kMiB};
// A bound against typing mistakes that would fill the disk.
constexpr uint64_t kMaxPartitionSize = 1024 * kMiB;
// The environment code erases this much for a copy; on NOR that is the device.
constexpr uint64_t kNorEnvDeviceSize = bootenv::kEnvEraseSize;

// Exact, case-sensitive match. Pair names such as "ker" return nullopt here; parse_size_option
// handles them itself.
std::optional<size_t> partition_index(const std::string& name) {
  for (size_t i = 0; i < kPartitionCount; ++i)
    if (name == kPartitionNames[i]) return i;
  return std::nullopt;
}

// A whole-string unsigned number: decimal, or hexadecimal after 0x.
std::optional<uint64_t> parse_number(const std::string& text) {
  // The size check needs more than two characters, so "0x" alone stays decimal and then fails on
  // 'x'. "0x1f" becomes "1f" in base 16.
  std::string digits = text;
  int base = 10;
  if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
    digits = digits.substr(2);
    base = 16;
  }
  // An empty string, or "0x" followed by nothing valid, is not a number. Signs and spaces fall to
  // the digit check below and are rejected.
  if (digits.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : digits) {
    int digit;
    if (c >= '0' && c <= '9')
      digit = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f')
      digit = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F')
      digit = c - 'A' + 10;
    else
      return std::nullopt;
    // Refuses before multiplying, so value * base + digit can never wrap. In base 10, value
    // 1844674407370955161 takes digit 5 (exactly UINT64_MAX) but not digit 6, because (UINT64_MAX
    // - 6) / 10 is 1844674407370955160.
    if (value > (UINT64_MAX - static_cast<uint64_t>(digit)) / static_cast<uint64_t>(base))
      return std::nullopt;
    value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
  }
  return value;
}

// Strips at most one k/K or M/m suffix and parses the rest with parse_number, so "0x10k" is 16
// KiB. Whether the size is a multiple of the erase block is checked later in check_options,
// because --nor-env may come after --size.
uint64_t parse_size(const std::string& text, const std::string& option) {
  std::string digits = text;
  uint64_t unit = 1;
  if (!digits.empty() && (digits.back() == 'k' || digits.back() == 'K')) {
    unit = kKiB;
    digits.pop_back();
  } else if (!digits.empty() && (digits.back() == 'M' || digits.back() == 'm')) {
    unit = kMiB;
    digits.pop_back();
  }
  std::optional<uint64_t> value = parse_number(digits);
  // Comparing with kMaxPartitionSize / unit, instead of multiplying first, keeps value * unit from
  // overflowing. "1024M" passes (1024 <= 1024), "1025M" fails, and "0k" fails as zero.
  if (!value || *value > kMaxPartitionSize / unit || *value * unit == 0)
    bad(option + ": SIZE \"" + text +
        "\" must be bytes in decimal or 0x hex, with an optional k or M, above 0 and at most "
        "1024M");
  return *value * unit;
}

// Returns -1 for anything that is not a hex digit. unescape treats that as an error.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Copies bytes through, and each backslash consumes the character after it. "\0" does produce a
// zero byte here; --set rejects it afterwards, while --chipinfo, --sensor and --codec keep it.
std::string unescape(const std::string& text, const std::string& option) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out += text[i];
      continue;
    }
    // Moves i onto the escape letter. A backslash at the very end has no letter to read and is an
    // error.
    if (++i == text.size()) bad(option + ": \"" + text + "\" ends in a lone backslash");
    switch (text[i]) {
      case 'n':
        out += '\n';
        break;
      case 't':
        out += '\t';
        break;
      case 'r':
        out += '\r';
        break;
      case '\\':
        out += '\\';
        break;
      case '0':
        out += '\0';
        break;
      case 'x': {
        // Each digit position is bounds-checked first, so "\x4" at the end of the text gives low =
        // -1 and is reported rather than read past the string.
        int high = i + 1 < text.size() ? hex_digit(text[i + 1]) : -1;
        int low = i + 2 < text.size() ? hex_digit(text[i + 2]) : -1;
        if (high < 0 || low < 0) bad(option + ": \\x in \"" + text + "\" needs two hex digits");
        // "\x41" gives 4 * 16 + 1 = 65. i += 2, together with the loop's ++i, then steps past both
        // digits.
        out += static_cast<char>(high * 16 + low);
        i += 2;
        break;
      }
      default:
        bad(option + ": unknown escape \\" + text.substr(i, 1) + " in \"" + text + "\"");
    }
  }
  return out;
}

// Splits at the first '=', so a NAME can never contain '='. SIZE is parsed before NAME is
// resolved, so a bad SIZE is reported even for an unknown partition. A later --size for the same
// partition replaces an earlier one.
void parse_size_option(const std::string& text, Options* options) {
  size_t equals = text.find('=');
  if (equals == std::string::npos) bad("--size: expected NAME=SIZE, got \"" + text + "\"");
  std::string name = text.substr(0, equals);
  uint64_t size = parse_size(text.substr(equals + 1), "--size " + name);
  std::vector<size_t> targets;
  if (name == "ker" || name == "fs" || name == "env") {
    // Relies on name+"1" and name+"2" being names in kPartitionNames, so that both lookups return
    // a value.
    targets = {*partition_index(name + "1"), *partition_index(name + "2")};
  } else if (std::optional<size_t> index = partition_index(name)) {
    targets = {*index};
  } else {
    bad("--size: unknown partition \"" + name + "\"");
  }
  for (size_t index : targets) {
    // size_given records which sizes the user chose, as distinct from the defaults.
    options->sizes[index] = size;
    options->size_given[index] = true;
  }
}

// Splits at the first colon and then on commas. Blocks go into a set, so duplicates collapse and
// the largest is at rbegin. An empty piece fails parse_number. The range check waits for
// check_options, since a later --size may change the block count.
void parse_bad_option(const std::string& text, Options* options) {
  size_t colon = text.find(':');
  if (colon == std::string::npos)
    bad("--bad: expected NAME:BLOCK[,BLOCK]..., got \"" + text + "\"");
  std::optional<size_t> index = partition_index(text.substr(0, colon));
  if (!index) bad("--bad: unknown partition \"" + text.substr(0, colon) + "\"");
  for (const std::string& block_text : tools::split(text.substr(colon + 1), ',')) {
    std::optional<uint64_t> block = parse_number(block_text);
    if (!block) bad("--bad: \"" + block_text + "\" in \"" + text + "\" is not a block number");
    options->bad[*index].insert(*block);
  }
}

// Needs exactly two comma-separated numbers. With any other count, first and second stay empty and
// the single error below fires. For example, "2,1" gives copy 0 the value 2 and copy 1 the value
// 1.
std::pair<uint8_t, uint8_t> parse_flags(const std::string& text) {
  std::vector<std::string> parts = tools::split(text, ',');
  std::optional<uint64_t> first, second;
  if (parts.size() == 2) {
    first = parse_number(parts[0]);
    second = parse_number(parts[1]);
  }
  if (!first || !second || *first > 255 || *second > 255)
    bad("--flags: expected A,B with numbers 0-255, got \"" + text + "\"");
  return {static_cast<uint8_t>(*first), static_cast<uint8_t>(*second)};
}

// A repeated --env simply replaces the mode, so the last one wins.
EnvMode parse_env_mode(const std::string& text) {
  if (text == "default") return EnvMode::kDefault;
  if (text == "empty") return EnvMode::kEmpty;
  if (text == "corrupt") return EnvMode::kCorrupt;
  if (text == "corrupt0") return EnvMode::kCorrupt0;
  if (text == "corrupt1") return EnvMode::kCorrupt1;
  if (text == "none") return EnvMode::kNone;
  bad("--env: MODE must be default, empty, corrupt, corrupt0, corrupt1 or none, not \"" + text +
      "\"");
}

// In --set the name is cut at the first '=', so it can never hold '='. The '=' test therefore
// matters for --unset, which takes its whole argument as the name.
void check_variable_name(const std::string& name, const std::string& option) {
  if (name.empty()) bad(option + ": the variable name is empty");
  if (name.find('=') != std::string::npos) bad(option + ": \"" + name + "\" holds '='");
}

// Checks what single options cannot: combinations and the final geometry.
void check_options(const Options& options) {
  // flags is only set by --flags. With --env none, env1 and env2 are erased, so flags and edits
  // would be silently ignored.
  if (options.env == EnvMode::kNone && (options.flags || !options.edits.empty()))
    bad("--flags, --set and --unset have nothing to act on with --env none");
  if (options.eeprom != Eeprom::kChip && options.chipinfo)
    bad("--chipinfo cannot go with --no-eeprom or --silent-eeprom");
  for (size_t i = 0; i < kPartitionCount; ++i) {
    bool nor = is_nor(options, i);
    uint64_t erase_size = nor ? kNorEraseSize : kNandEraseSize;
    std::string name = kPartitionNames[i];
    // With NAND's 131072-byte blocks, 1M is 8 blocks and passes, while 100k is not a whole number
    // of blocks and fails.
    if (options.sizes[i] % erase_size != 0)
      bad("--size " + name + ": " + std::to_string(options.sizes[i]) +
          " is not a whole number of " + std::to_string(erase_size) + "-byte erase blocks");
    // A NOR environment device must be exactly kNorEnvDeviceSize; the help text gives it as 512k.
    if (nor && options.sizes[i] != kNorEnvDeviceSize)
      bad("--size " + name + ": a NOR environment device is 512k");
    // The 256k minimum for an environment copy is skipped for --env none, since nothing is written
    // there.
    if ((i == kEnv1 || i == kEnv2) && options.env != EnvMode::kNone &&
        options.sizes[i] < bootenv::kEnvCopySize)
      bad("--size " + name + ": the environment copy needs at least 256k");
    if (nor && !options.bad[i].empty()) bad("--bad " + name + ": NOR flash has no bad blocks");
    // blocks is at least 1, because parse_size refuses zero and the test above demands whole
    // blocks, so blocks - 1 cannot wrap. For example, fs1 at 16M is 128 blocks: block 127 is
    // accepted and block 128 is refused.
    uint64_t blocks = options.sizes[i] / erase_size;
    if (!options.bad[i].empty() && *options.bad[i].rbegin() >= blocks)
      bad("--bad " + name + ": block " + std::to_string(*options.bad[i].rbegin()) +
          " is past the last block (" + std::to_string(blocks - 1) + ")");
  }
}

}  // namespace

Options parse_options(int argc, char** argv, bool* help) {
  // Codes start at 256 so they cannot collide with the short option 'h' or with the ':' and '?'
  // that getopt_long returns for errors.
  enum {
    kBoot = 256,
    kShowBoot,
    kForce,
    kSlot,
    kSize,
    kBad,
    kNorEnv,
    kEnv,
    kFlags,
    kSet,
    kUnset,
    kChipInfo,
    kSilentEeprom,
    kNoEeprom,
    kSensor,
    kCodec,
    kKeyring,
    kSecurityVersion,
  };
  static const option kLongOptions[] = {
      {"boot", no_argument, nullptr, kBoot},
      {"show-boot", no_argument, nullptr, kShowBoot},
      {"force", no_argument, nullptr, kForce},
      {"slot", required_argument, nullptr, kSlot},
      {"size", required_argument, nullptr, kSize},
      {"bad", required_argument, nullptr, kBad},
      {"nor-env", no_argument, nullptr, kNorEnv},
      {"env", required_argument, nullptr, kEnv},
      {"flags", required_argument, nullptr, kFlags},
      {"set", required_argument, nullptr, kSet},
      {"unset", required_argument, nullptr, kUnset},
      {"chipinfo", required_argument, nullptr, kChipInfo},
      {"silent-eeprom", no_argument, nullptr, kSilentEeprom},
      {"no-eeprom", no_argument, nullptr, kNoEeprom},
      {"sensor", required_argument, nullptr, kSensor},
      {"codec", required_argument, nullptr, kCodec},
      {"keyring", required_argument, nullptr, kKeyring},
      {"security-version", required_argument, nullptr, kSecurityVersion},
      {"help", no_argument, nullptr, 'h'},
      {nullptr, 0, nullptr, 0}};
  Options options;
  std::copy(std::begin(kDefaultSizes), std::end(kDefaultSizes), options.sizes);
  *help = false;
  // Silences getopt's own messages; every error is reported through bad instead.
  opterr = 0;
  int c;
  // Marks any option that only matters when building a camera. --boot and --show-boot refuse to
  // run with it.
  bool making = false;  // an option that shapes a camera to be made
  // The leading ':' in the short-option string makes a missing argument come back as ':' instead
  // of '?'.
  while ((c = getopt_long(argc, argv, ":h", kLongOptions, nullptr)) != -1) {
    // optarg is null for options that take no argument, so arg is then empty.
    std::string arg = optarg != nullptr ? optarg : "";
    // --force counts as making too, so it cannot be combined with --boot or --show-boot.
    if (c != kBoot && c != kShowBoot && c != 'h') making = true;
    switch (c) {
      case kBoot:
        options.boot = true;
        break;
      case kShowBoot:
        options.show_boot = true;
        break;
      // Returns at once: later options, ROOT and the combination checks are not looked at when
      // help is asked for.
      case 'h':
        *help = true;
        return options;
      case kForce:
        options.force = true;
        break;
      case kSlot:
        if (arg != "1" && arg != "2") bad("--slot must be 1 or 2, not \"" + arg + "\"");
        // Only "1" or "2" get here, so arg[0] - '0' is 1 or 2.
        options.slot = arg[0] - '0';
        break;
      case kSize:
        parse_size_option(arg, &options);
        break;
      case kBad:
        parse_bad_option(arg, &options);
        break;
      case kNorEnv:
        options.nor_env = true;
        break;
      case kEnv:
        options.env = parse_env_mode(arg);
        break;
      case kFlags:
        options.flags = parse_flags(arg);
        break;
      case kSet: {
        size_t equals = arg.find('=');
        if (equals == std::string::npos) bad("--set: expected NAME=VALUE, got \"" + arg + "\"");
        // Only VALUE is unescaped; NAME is used exactly as typed.
        EnvEdit edit{true, arg.substr(0, equals), unescape(arg.substr(equals + 1), "--set")};
        check_variable_name(edit.name, "--set");
        // unescape accepts \0, so a zero byte must be refused here for variable values.
        if (edit.value.find('\0') != std::string::npos)
          bad("--set " + edit.name + ": a value cannot hold a zero byte");
        // Edits are kept in command-line order, because --set and --unset apply in that order to
        // the list chosen by --env.
        options.edits.push_back(std::move(edit));
        break;
      }
      case kUnset:
        check_variable_name(arg, "--unset");
        options.edits.push_back({false, arg, ""});
        break;
      case kChipInfo:
        options.chipinfo = unescape(arg, "--chipinfo");
        // Length is measured after unescaping, so "\x41" counts as one byte, while the message
        // quotes the argument as typed.
        if (options.chipinfo->size() > eeprom::kChipInfoLength)
          bad("--chipinfo: \"" + arg + "\" is longer than 32 bytes");
        break;
      case kSilentEeprom:
      case kNoEeprom: {
        // Repeating the same EEPROM option is accepted; only mixing --no-eeprom and
        // --silent-eeprom is refused.
        Eeprom wanted = c == kNoEeprom ? Eeprom::kAbsent : Eeprom::kSilent;
        if (options.eeprom != Eeprom::kChip && options.eeprom != wanted)
          bad("--no-eeprom and --silent-eeprom exclude each other");
        options.eeprom = wanted;
        break;
      }
      case kSensor:
        options.sensor = unescape(arg, "--sensor");
        break;
      case kCodec:
        options.codec = unescape(arg, "--codec");
        break;
      case kKeyring: {
        // Read now: a file that cannot be read is bad input, before ROOT is touched.
        std::string bytes;
        FILE* file = std::fopen(arg.c_str(), "rb");
        char chunk[4096];
        size_t n = 0;
        // Reads the whole file in 4096-byte chunks. Running out of data ends the loop; a real read
        // error is told apart by ferror below.
        while (file != nullptr && (n = std::fread(chunk, 1, sizeof chunk, file)) > 0)
          bytes.append(chunk, n);
        bool failed = file == nullptr || std::ferror(file) != 0;
        // errno is saved before fclose, which could overwrite it, so the message names the open or
        // read failure.
        int saved = errno;
        if (file != nullptr) std::fclose(file);
        if (failed) bad("--keyring: \"" + arg + "\": " + std::strerror(saved));
        options.keyring = bytes;
        break;
      }
      case kSecurityVersion: {
        // Written as the camera reads it: decimal only.
        uint32_t version = 0;
        if (!image::parse_security_version(arg, &version))
          bad("--security-version: \"" + arg + "\" is not a decimal number from 0 to 4294967295");
        options.security_version = version;
        break;
      }
      // getopt_long returns ':' for an option that is missing its required argument; argv[optind -
      // 1] is used to name it.
      case ':':
        bad(std::string("option ") + argv[optind - 1] + " needs an argument");
      default:
        // optopt is the short option's letter, or the value of a long option
        // given an argument it does not take.
        if (optopt > 0 && optopt < 256)
          bad(std::string("unknown option -") + static_cast<char>(optopt));
        if (optopt >= 256) bad(std::string("option ") + argv[optind - 1] + " takes no argument");
        // Any other case, such as an unknown long option, ends with this generic message. Each
        // call to bad above throws, so none of them falls through.
        bad(std::string("unknown option ") + argv[optind - 1]);
    }
  }
  // Exactly one argument must be left after the options: no argument means no ROOT, and the second
  // leftover is the one reported.
  if (optind == argc) bad("no ROOT directory given");
  if (argc - optind > 1) bad(std::string("unexpected argument \"") + argv[optind + 1] + "\"");
  options.root = argv[optind];
  if (options.root.empty()) bad("ROOT must not be empty");
  // Boot modes return before check_options, since the making check has already refused every
  // option that shapes a camera.
  if (options.boot && options.show_boot) bad("--boot and --show-boot exclude each other");
  if (options.boot || options.show_boot) {
    if (making)
      bad(std::string(options.boot ? "--boot" : "--show-boot") + " takes no other option");
    return options;
  }
  // Run last, because combination and geometry rules need every option, whatever order they were
  // given in.
  check_options(options);
  return options;
}

}  // namespace mkcamera
