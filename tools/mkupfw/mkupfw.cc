// mkupfw: packs component files into an upgrade image for `update`.
//
// A host tool: it reads every input into memory, lays the payloads out
// behind the 2048-byte header in entry order, pads each with 0xFF to a
// multiple of 2048 and stores size and CRC-32 of the padded payload.
#include <getopt.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "image/crc32.h"
#include "image/entry_text.h"
#include "image/image.h"
#include "image/keyring.h"
#include "image/signature.h"
#include "tools/errors.h"
#include "tools/split.h"

namespace {

using tools::kExitWriteFailed;

// The program name that every error report is prefixed with.
constexpr char kTool[] = "mkupfw";

const char kHelp[] =
    "Usage: mkupfw -o OUT [--entry ENTRY]... [SIGNING]\n"
    "       mkupfw --insert-signature SIG IMAGE\n"
    "       mkupfw --verify PUB.pem IMAGE\n"
    "Builds, signs and checks upgrade images for update.\n"
    "\n"
    "  -o, --output OUT   the image file to write (replaced if it exists)\n"
    "  -e, --entry ENTRY  one header entry; repeat for more entries\n"
    "  -h, --help         this text\n"
    "\n"
    "SIGNING (Ed25519; a camera with a keyring installs only signed images):\n"
    "  --sign KEY.pem           sign with this private key (openssl genpkey\n"
    "                           -algorithm ed25519)\n"
    "  --key-id-of PUB.pem      fill the signature block for this public key but\n"
    "                           leave the signature zero, for a key kept elsewhere\n"
    "  --signing-input TBS      with --key-id-of: write the 808 bytes to sign to TBS\n"
    "  --security-version N     the image's security version (default 0)\n"
    "  --insert-signature SIG IMAGE  put a detached 64-byte signature into IMAGE\n"
    "  --verify PUB.pem IMAGE   check IMAGE's signature and payload digests\n"
    "\n"
    "ENTRY is INDEX:NAME:VERSION[:FILE[:DATE[:ADDR[:FLAG]]]]\n"
    "  INDEX    entry position 0-6 (0 bld, 1 ker, 2 fs, 3 cmd, 4 bld2, 5 bld3, 6 tool);\n"
    "           each position at most once\n"
    "  NAME     1 to 51 characters, no ':'\n"
    "  VERSION  a.b.c.d, each number 0-255 (a is the top byte)\n"
    "  FILE     the payload; without it (or when empty) the entry carries only\n"
    "           its name and version. The file itself must not be empty and its\n"
    "           path cannot contain ':'\n"
    "  DATE     YYYY/M/D (default: the day of SOURCE_DATE_EPOCH when set, else\n"
    "           today, in UTC)\n"
    "  ADDR     address word, decimal, 0x hex or 0 octal (default 0)\n"
    "  FLAG     flag word, same forms (default 0)\n"
    "  DATE, ADDR and FLAG need a FILE.\n"
    "\n"
    "Positions without an --entry are left zero. Payloads follow the header in\n"
    "position order, each padded with 0xFF to a multiple of 2048 bytes.\n"
    "\n"
    "Example:\n"
    "  mkupfw -o upfw.bin -e 1:ker:4.2.2.10:uImage:2022/3/4 \\\n"
    "         -e 2:fs:40.7.0.80:rootfs.ubi:2022/3/4:0:1 -e 6:tool:0.0.1.0\n"
    "\n"
    "Signing with a key in a hardware module:\n"
    "  mkupfw -o upfw.bin -e ... --key-id-of pub.pem --signing-input tbs.bin\n"
    "  openssl pkeyutl -sign -rawin -inkey KEY -in tbs.bin -out sig.bin\n"
    "  mkupfw --insert-signature sig.bin upfw.bin\n"
    "\n"
    "Exit status: 0 written (or, with --verify, verified), 1 the output could not\n"
    "be written (or the image does not verify), 2 bad input.\n";

// One --entry as parsed. The payload is filled only later in main, and only when `file` is not
// empty.
struct EntryRequest {
  std::string name;
  uint32_t version = 0;
  std::string file;  // empty: no payload
  uint32_t date = 0;
  uint32_t addr = 0;
  uint32_t flag = 0;
  std::vector<uint8_t> payload;  // padded
};

// Each report_* helper returns the exit status for its kind of error, so callers can return its
// result directly.
int bad_input(const std::string& message) { return tools::report_bad_input(kTool, message); }

// An input file that cannot be used; the command line itself was fine.
int bad_file(const std::string& message) { return tools::report_bad_file(kTool, message); }

// A whole-string unsigned number in `base` (0: C prefixes), at most `max`.
std::optional<uint32_t> parse_number(const std::string& text, int base, uint32_t max) {
  // strtoull would take blanks, signs and wrap negative numbers around.
  if (text.empty() || text[0] < '0' || text[0] > '9') return std::nullopt;
  // Clearing errno first lets an out-of-range result be told apart from a stale errno. `end` must
  // reach the terminator, so "12x" is rejected.
  errno = 0;
  char* end = nullptr;
  unsigned long long value = std::strtoull(text.c_str(), &end, base);
  if (errno != 0 || *end != '\0' || value > max) return std::nullopt;
  return static_cast<uint32_t>(value);
}

std::optional<uint32_t> parse_version(const std::string& text) {
  std::vector<std::string> parts = tools::split(text, '.');
  if (parts.size() != 4) return std::nullopt;
  uint32_t version = 0;
  for (const std::string& part : parts) {
    std::optional<uint32_t> byte = parse_number(part, 10, 255);
    if (!byte) return std::nullopt;
    version = version << 8 | *byte;
  }
  return version;
}

std::optional<uint32_t> parse_date(const std::string& text) {
  std::vector<std::string> parts = tools::split(text, '/');
  if (parts.size() != 3) return std::nullopt;
  std::optional<uint32_t> year = parse_number(parts[0], 10, 0xFFFF);
  std::optional<uint32_t> month = parse_number(parts[1], 10, 12);
  std::optional<uint32_t> day = parse_number(parts[2], 10, 31);
  // Month and day are bounded only to 1-12 and 1-31 here. Whether the combination is a real day is
  // left to encode_date.
  if (!year || !month || !day || *month == 0 || *day == 0) return std::nullopt;
  return image::encode_date({.year = static_cast<int>(*year),
                             .month = static_cast<int>(*month),
                             .day = static_cast<int>(*day)});
}

// The date of a payload given none: SOURCE_DATE_EPOCH's day (UTC) when it
// is set, so that a reproducible build packs the same image, else today's.
std::optional<uint32_t> default_date() {
  // Without SOURCE_DATE_EPOCH the current time is used.
  time_t seconds = std::time(nullptr);
  if (const char* epoch = std::getenv("SOURCE_DATE_EPOCH"); epoch != nullptr) {
    char* end = nullptr;
    errno = 0;
    const long long value = std::strtoll(epoch, &end, 10);
    // The first-character check rejects a sign or leading blank that strtoll would accept. A value
    // too large for long long sets errno and is refused.
    if (*epoch < '0' || *epoch > '9' || *end != '\0' || errno != 0) return std::nullopt;
    seconds = static_cast<time_t>(value);
  }
  tm day{};
  // A year above 0xFFFF is refused, the same limit parse_date applies.
  if (gmtime_r(&seconds, &day) == nullptr || day.tm_year + 1900 > 0xFFFF) return std::nullopt;
  return image::encode_date(
      {.year = day.tm_year + 1900, .month = day.tm_mon + 1, .day = day.tm_mday});
}

// Fills `requests[index]` from ENTRY; an error message, or empty on success.
std::string parse_entry(const std::string& text, std::optional<EntryRequest> (&requests)[7]) {
  std::vector<std::string> fields = tools::split(text, ':');
  if (fields.size() < 3 || fields.size() > 7)
    return "bad entry \"" + text + "\": expected INDEX:NAME:VERSION[:FILE[:DATE[:ADDR[:FLAG]]]]";
  // The upper bound kEntryCount - 1 keeps *index inside `requests`, so it can index the array
  // directly.
  std::optional<uint32_t> index = parse_number(fields[0], 10, image::kEntryCount - 1);
  if (!index) return "bad entry \"" + text + "\": INDEX must be 0 to 6";
  // `requests` starts empty for every index, so a second --entry for the same INDEX is found here.
  if (requests[*index]) return "bad entry \"" + text + "\": index " + fields[0] + " given twice";
  EntryRequest request;
  request.name = fields[1];
  // The name must be shorter than kNameSize. main copies only its bytes into the entry's name
  // field.
  if (request.name.empty() || request.name.size() >= image::kNameSize)
    return "bad entry \"" + text + "\": NAME must have 1 to 51 characters";
  std::optional<uint32_t> version = parse_version(fields[2]);
  if (!version) return "bad entry \"" + text + "\": VERSION must be a.b.c.d with numbers 0-255";
  request.version = *version;
  if (fields.size() > 3) request.file = fields[3];
  if (fields.size() > 4 && request.file.empty())
    return "bad entry \"" + text + "\": DATE, ADDR and FLAG need a FILE";
  if (fields.size() > 4) {
    std::optional<uint32_t> date = parse_date(fields[4]);
    if (!date) return "bad entry \"" + text + "\": DATE must be YYYY/M/D";
    request.date = *date;
  }
  if (fields.size() > 5) {
    std::optional<uint32_t> addr = parse_number(fields[5], 0, UINT32_MAX);
    if (!addr) return "bad entry \"" + text + "\": ADDR must be a 32-bit number";
    request.addr = *addr;
  }
  if (fields.size() > 6) {
    std::optional<uint32_t> flag = parse_number(fields[6], 0, UINT32_MAX);
    if (!flag) return "bad entry \"" + text + "\": FLAG must be a 32-bit number";
    request.flag = *flag;
  }
  requests[*index] = std::move(request);
  return "";
}

// Reads `path` whole; an error message, or empty on success.
std::string read_whole(const std::string& path, std::vector<uint8_t>* content) {
  FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return "cannot read \"" + path + "\": " + std::strerror(errno);
  uint8_t chunk[65536];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, file)) > 0) {
    content->insert(content->end(), chunk, chunk + n);
    // Checked after each 64 KiB chunk, so reading stops soon after the 32-bit limit is passed
    // instead of loading the whole file.
    if (content->size() > UINT32_MAX) {
      std::fclose(file);
      return "\"" + path + "\" is too large for an image";
    }
  }
  // fread returning 0 means either end of file or an error. ferror tells the two apart, and errno
  // is saved before fclose can change it.
  bool failed = std::ferror(file) != 0;
  int saved = errno;
  std::fclose(file);
  if (failed) return "cannot read \"" + path + "\": " + std::strerror(saved);
  return "";
}

std::string read_text(const std::string& path, std::string* text) {
  std::vector<uint8_t> bytes;
  std::string error = read_whole(path, &bytes);
  // The bytes are copied even when reading failed. Callers check the returned error before using
  // the text.
  text->assign(bytes.begin(), bytes.end());
  return error;
}

// Reads `path` whole and pads it; an error message, or empty on success.
std::string load_payload(const std::string& path, std::vector<uint8_t>* payload) {
  if (std::string error = read_whole(path, payload); !error.empty()) return error;
  if (payload->empty()) return "\"" + path + "\" is empty";
  // Rounds up to the next multiple of the alignment: with 2048, a 5000-byte file becomes 6144
  // bytes, and 1096 bytes of 0xFF are added.
  size_t padded = (payload->size() + image::kPayloadAlignment - 1) / image::kPayloadAlignment *
                  image::kPayloadAlignment;
  payload->resize(padded, 0xFF);
  return "";
}

bool write_all(FILE* file, const uint8_t* data, size_t size) {
  return std::fwrite(data, 1, size, file) == size;
}

// Writes `data` to `path`, replacing it; false after the message.
bool write_file(const std::string& path, const std::vector<const std::vector<uint8_t>*>& parts) {
  // "wb" truncates an existing file, which is how OUT gets replaced.
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) {
    tools::report_failure(kTool, "cannot write \"" + path + "\": " + std::strerror(errno));
    return false;
  }
  bool ok = true;
  for (const std::vector<uint8_t>* part : parts)
    if (ok) ok = write_all(file, part->data(), part->size());
  int saved = errno;
  if (std::fclose(file) != 0 && ok) {
    ok = false;
    saved = errno;
  }
  if (!ok) {
    tools::report_failure(kTool, "cannot write \"" + path + "\": " + std::strerror(saved));
    // A partly written file is removed so no truncated image is left behind.
    std::remove(path.c_str());
  }
  return ok;
}

// Looks up the long name belonging to an option code, for error messages. It returns "?" when the
// code is not in the table.
const char* option_name(const option* options, int code) {
  for (; options->name != nullptr; ++options)
    if (options->val == code) return options->name;
  return "?";
}

// Option codes without a short letter.
enum LongOption : int {
  // Starting at 256 keeps these codes apart from every single-byte value getopt_long can return
  // for a short letter.
  kSign = 256,
  kKeyIdOf,
  kSigningInput,
  kSecurityVersion,
  kInsertSignature,
  kVerify,
};

// What the command line asks of signing.
struct Signing {
  std::string key;        // --sign: private key
  std::string key_id_of;  // --key-id-of: public key, signature left zero
  std::string input;      // --signing-input: where the bytes to sign go
  std::optional<uint32_t> security_version;
  // Only --sign and --key-id-of start signing. --signing-input and --security-version just modify
  // it, and main checks they are not used alone.
  bool wanted() const { return !key.empty() || !key_id_of.empty(); }
};

// The key's PEM text, parsed: exactly one Ed25519 public key.
std::string load_public_key(const std::string& path, image::PublicKey* key) {
  std::string text;
  if (std::string error = read_text(path, &text); !error.empty()) return error;
  std::vector<image::PublicKey> keys;
  std::string error;
  if (!image::parse_public_keys(text, &keys, &error)) return "\"" + path + "\": " + error;
  // Exactly one key is required, so a single key file names the signer without ambiguity.
  if (keys.size() != 1) return "\"" + path + "\" holds more than one key";
  *key = keys[0];
  return "";
}

// Fills the header's signature block for the payloads and, with a private
// key, signs it. An error, or empty.
std::string sign_image(const Signing& signing,
                       const std::optional<EntryRequest> (&requests)[image::kEntryCount],
                       uint8_t (&raw)[image::kHeaderSize]) {
  // With --key-id-of the seed stays all zero and is never used to sign.
  image::Seed seed = {};
  image::PublicKey key = {};
  if (!signing.key.empty()) {
    std::string text;
    if (std::string error = read_text(signing.key, &text); !error.empty()) return error;
    std::string error;
    if (!image::parse_private_key(text, &seed, &error)) return "\"" + signing.key + "\": " + error;
    key = image::public_key_of(seed);
  } else if (std::string error = load_public_key(signing.key_id_of, &key); !error.empty()) {
    return error;
  }

  image::SignatureBlock block;
  // Without --security-version the block carries version 0.
  block.security_version = signing.security_version.value_or(0);
  block.key_id = image::key_id_of(key);
  for (size_t k = 0; k < image::kEntryCount; ++k) {
    // Entries without a payload keep the block's default digest. Each digest covers the padded
    // payload exactly as it is written after the header.
    if (!requests[k] || requests[k]->payload.empty()) continue;
    image::Sha256 hash;
    hash.update(requests[k]->payload.data(), requests[k]->payload.size());
    block.digests[k] = hash.finish();
  }
  // The block is encoded before signing so that the key id, security version and digests are part
  // of the bytes sign_header covers. It is then encoded again to add the signature. With
  // --key-id-of only the first encoding happens and the signature stays zero.
  image::encode_signature_block(block, raw);
  if (!signing.key.empty()) {
    block.signature = image::sign_header(raw, seed);
    image::encode_signature_block(block, raw);
  }
  // The private seed is wiped from the stack before returning.
  sodium_memzero(seed.data(), seed.size());
  return "";
}

int insert_signature(const std::string& signature_path, const std::string& image_path) {
  std::vector<uint8_t> signature;
  if (std::string error = read_whole(signature_path, &signature); !error.empty())
    return bad_file(error);
  if (signature.size() != image::kSignatureSize)
    return bad_file("\"" + signature_path + "\" is not a 64-byte Ed25519 signature");
  FILE* file = std::fopen(image_path.c_str(), "r+b");
  if (file == nullptr)
    return bad_file("cannot open \"" + image_path + "\": " + std::strerror(errno));
  uint8_t header[image::kHeaderSize];
  image::SignatureBlock block;
  // A short read or a header whose block does not decode means the image was built without --sign
  // or --key-id-of. In either case nothing is written.
  if (std::fread(header, 1, sizeof header, file) != sizeof header ||
      !image::decode_signature_block(header, &block)) {
    std::fclose(file);
    return bad_file("\"" + image_path + "\" has no signature block (mkupfw --key-id-of makes one)");
  }
  // The signature is written at offset kSignedLength, right after the bytes that were signed. The
  // rest of the image is left untouched.
  bool ok = std::fseek(file, static_cast<long>(image::kSignedLength), SEEK_SET) == 0 &&
            write_all(file, signature.data(), signature.size());
  int saved = errno;
  if (std::fclose(file) != 0 && ok) {
    ok = false;
    saved = errno;
  }
  if (!ok) {
    return tools::report_failure(kTool,
                                 "cannot write \"" + image_path + "\": " + std::strerror(saved));
  }
  return tools::kExitOk;
}

// Says what the image's signature and digests are worth against the keys.
int verify_image(const std::string& key_path, const std::string& image_path) {
  std::string text;
  if (std::string error = read_text(key_path, &text); !error.empty()) return bad_file(error);
  std::vector<image::PublicKey> keys;
  std::string error;
  if (!image::parse_public_keys(text, &keys, &error))
    return bad_file("\"" + key_path + "\": " + error);
  std::vector<uint8_t> file;
  if (error = read_whole(image_path, &file); !error.empty()) return bad_file(error);
  if (file.size() < image::kHeaderSize) return bad_file("\"" + image_path + "\" is no image");

  const char* name = image_path.c_str();
  uint8_t header[image::kHeaderSize];
  std::memcpy(header, file.data(), sizeof header);
  image::SignatureBlock block;
  // judge_signature fills `block` from the header, which the messages below print.
  const image::SignatureVerdict verdict = image::judge_signature(header, keys, 0, &block);
  if (verdict == image::SignatureVerdict::kUnsigned) {
    std::printf("%s: not signed\n", name);
    // An unsigned image fails verification with exit status 1, the same status the help gives for
    // an unwritable output.
    return kExitWriteFailed;
  }
  std::printf("%s: key %016llx, security version %u\n", name, image::key_id_number(block.key_id),
              block.security_version);
  // Only kValid starts out good. Any failed digest below also makes the result 1.
  bool good = verdict == image::SignatureVerdict::kValid;
  std::printf("%s: %s\n", name,
              verdict == image::SignatureVerdict::kUntrustedKey
                  ? "key not in the given keys"
                  : (good ? "signature valid" : "signature invalid"));
  image::ImageHeader decoded;
  image::decode_header(header, &decoded);
  for (size_t k = 0; k < image::kEntryCount; ++k) {
    const image::ImageEntry& entry = decoded.entries[k];
    if (!entry.has_payload()) continue;
    const char* verdict_text = "digest matches";
    // The sum is formed in 64 bits so that an offset and size near 4 GiB cannot wrap around and
    // pass the bounds check.
    if (static_cast<uint64_t>(entry.offset) + entry.size > file.size()) {
      verdict_text = "payload runs past the end of the file";
      good = false;
    } else {
      image::Sha256 hash;
      hash.update(file.data() + entry.offset, entry.size);
      if (hash.finish() != block.digests[k]) {
        verdict_text = "digest does not match";
        good = false;
      }
    }
    // The name is printed with an explicit length, so it need not be NUL-terminated within its
    // field.
    std::printf("%s: entry %zu (%.*s): %s\n", name, k, static_cast<int>(entry.name_length()),
                entry.name, verdict_text);
  }
  return good ? tools::kExitOk : kExitWriteFailed;
}

}  // namespace

int main(int argc, char** argv) {
  static const option kOptions[] = {
      {"output", required_argument, nullptr, 'o'},
      {"entry", required_argument, nullptr, 'e'},
      {"help", no_argument, nullptr, 'h'},
      {"sign", required_argument, nullptr, kSign},
      {"key-id-of", required_argument, nullptr, kKeyIdOf},
      {"signing-input", required_argument, nullptr, kSigningInput},
      {"security-version", required_argument, nullptr, kSecurityVersion},
      {"insert-signature", required_argument, nullptr, kInsertSignature},
      {"verify", required_argument, nullptr, kVerify},
      {nullptr, 0, nullptr, 0}};
  std::string output;
  std::optional<EntryRequest> requests[image::kEntryCount];
  Signing signing;
  std::string insert_from;  // --insert-signature SIG
  std::string verify_with;  // --verify PUB.pem
  bool any_entry = false;
  // opterr = 0 silences getopt's own messages. The leading ':' in the option string makes a
  // missing argument come back as ':' instead of '?'.
  opterr = 0;
  int c;
  while ((c = getopt_long(argc, argv, ":o:e:h", kOptions, nullptr)) != -1) {
    switch (c) {
      case 'o':
        if (!output.empty()) return bad_input("-o given twice");
        output = optarg;
        if (output.empty()) return bad_input("OUT must not be empty");
        break;
      case 'e': {
        std::string error = parse_entry(optarg, requests);
        if (!error.empty()) return bad_input(error);
        any_entry = true;
        break;
      }
      case 'h':
        std::fputs(kHelp, stdout);
        return tools::kExitOk;
      case kSign:
      case kKeyIdOf:
      case kSigningInput:
      case kInsertSignature:
      case kVerify: {
        // The five file-taking options share one handler. Each fills its own string, and a
        // non-empty string means the option was already given.
        std::string& field = c == kSign              ? signing.key
                             : c == kKeyIdOf         ? signing.key_id_of
                             : c == kSigningInput    ? signing.input
                             : c == kInsertSignature ? insert_from
                                                     : verify_with;
        const std::string name = std::string("--") + option_name(kOptions, c);
        if (!field.empty()) return bad_input(name + " given twice");
        field = optarg;
        if (field.empty()) return bad_input(name + " needs a file");
        break;
      }
      case kSecurityVersion: {
        // Written as the camera writes its floor: decimal only.
        uint32_t version = 0;
        if (!image::parse_security_version(optarg, &version))
          return bad_input(std::string("bad security version \"") + optarg + "\"");
        signing.security_version = version;
        break;
      }
      case ':':
        return bad_input(std::string("option ") + argv[optind - 1] + " needs an argument");
      default:
        // optopt is nonzero for an unknown short letter. For an unknown long option it is 0, so
        // the word itself is taken from argv.
        if (optopt != 0)
          return bad_input(std::string("unknown option -") + static_cast<char>(optopt));
        return bad_input(std::string("unknown option ") + argv[optind - 1]);
    }
  }

  // The two ways of treating an existing image take it as their one argument.
  if (!insert_from.empty() || !verify_with.empty()) {
    if (!insert_from.empty() && !verify_with.empty())
      return bad_input("--insert-signature and --verify exclude each other");
    // In these modes every build or signing option is refused, so none of them can be silently
    // ignored.
    if (!output.empty() || any_entry || signing.wanted() || !signing.input.empty() ||
        signing.security_version)
      return bad_input("--insert-signature and --verify take only an IMAGE");
    if (argc - optind != 1) return bad_input("one IMAGE expected");
    return insert_from.empty() ? verify_image(verify_with, argv[optind])
                               : insert_signature(insert_from, argv[optind]);
  }
  // In build mode every input comes through options, so any leftover argument is an error.
  if (optind < argc) return bad_input(std::string("unexpected argument \"") + argv[optind] + "\"");
  if (output.empty()) return bad_input("no output file given (-o OUT)");
  if (!signing.key.empty() && !signing.key_id_of.empty())
    return bad_input("--sign and --key-id-of exclude each other");
  if (!signing.input.empty() && signing.key_id_of.empty())
    return bad_input("--signing-input needs --key-id-of");
  if (signing.security_version && !signing.wanted())
    return bad_input("--security-version needs --sign or --key-id-of");

  // The date is computed once, before any payload is read, so every undated entry gets the same
  // day and a bad SOURCE_DATE_EPOCH fails before any file is opened.
  const std::optional<uint32_t> today = default_date();
  if (!today) return bad_input("SOURCE_DATE_EPOCH must be a count of seconds since 1970");

  image::ImageEntry entries[image::kEntryCount];
  // Payloads start right after the header and follow each other in index order. For example, a
  // 6144-byte kernel at index 1 puts index 2's payload at kHeaderSize + 6144.
  uint64_t next_offset = image::kHeaderSize;
  for (size_t k = 0; k < image::kEntryCount; ++k) {
    if (!requests[k]) continue;
    EntryRequest& request = *requests[k];
    image::ImageEntry& entry = entries[k];
    std::memcpy(entry.name, request.name.data(), request.name.size());  // checked < kNameSize
    entry.version = request.version;
    // An entry without FILE keeps only its name and version. Its other fields keep their default
    // values.
    if (request.file.empty()) continue;
    std::string error = load_payload(request.file, &request.payload);
    if (!error.empty()) return bad_file(error);
    // The check runs before the offset is narrowed to 32 bits, so the stored offsets and sizes
    // never wrap.
    if (next_offset + request.payload.size() > UINT32_MAX)
      return bad_file("the image would pass 4 GiB; offsets are 32-bit");
    entry.offset = static_cast<uint32_t>(next_offset);
    entry.size = static_cast<uint32_t>(request.payload.size());
    entry.addr = request.addr;
    entry.flag = request.flag;
    // A payload without a date of its own is dated when it was packed; no
    // valid date is 0.
    entry.date = request.date != 0 ? request.date : *today;
    // The CRC is taken over the padded payload, 0xFF filler included, matching the size stored
    // just above.
    entry.crc32 = image::crc32(0, request.payload.data(), request.payload.size());
    next_offset += request.payload.size();
  }

  uint8_t raw[image::kHeaderSize];
  image::encode_header(entries, raw);
  if (signing.wanted()) {
    std::string error = sign_image(signing, requests, raw);
    if (!error.empty()) return bad_file(error);
  }

  const std::vector<uint8_t> header(raw, raw + sizeof raw);
  std::vector<const std::vector<uint8_t>*> parts = {&header};
  // Payloads are appended in the same index order used to assign offsets, so each one lands at its
  // entry's offset.
  for (const std::optional<EntryRequest>& request : requests)
    if (request && !request->payload.empty()) parts.push_back(&request->payload);
  if (!write_file(output, parts)) return kExitWriteFailed;
  if (!signing.input.empty()) {
    // The signing input is the first kSignedLength bytes of the final header, which is what an
    // external signer must sign. It is written only after OUT was written successfully.
    const std::vector<uint8_t> input(raw, raw + image::kSignedLength);
    if (!write_file(signing.input, {&input})) return kExitWriteFailed;
  }
  return tools::kExitOk;
}
