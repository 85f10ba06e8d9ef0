// Sets of any names and values, one at a time and in groups, on a loaded
// environment: after each the list still ends inside the data area, the CRC
// matches it, a set name is there once with its value, a refused set changes
// nothing, and the next run loads what memory holds.
//
// Input: byte 0, how the data area is filled behind its first bytes (0:
// zero bytes, 1: 0xFF, otherwise those bytes again); then the area's first
// bytes up to "\xFE\xFE"; then edits separated by zero bytes, each an
// operation letter and "name=value": 'a' sets one, 'g' joins the group that
// the next other edit (or the end) sets at once, 'r' splits name and value
// at the last '=', 'b' sets the name to a value of many 'x's, its length
// from the edit's size.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "bootenv/bootenv.h"
#include "fuzz/fuzz_support.h"
#include "image/crc32.h"

namespace {

constexpr size_t kNoEnd = static_cast<size_t>(-1);

// Offset of the end-of-list NUL, or kNoEnd when the list runs off the area.
size_t list_end(const uint8_t* area, size_t size) {
  size_t start = 0;
  while (start < size) {
    const void* nul = std::memchr(area + start, 0, size - start);
    if (nul == nullptr) return kNoEnd;
    const size_t at = static_cast<size_t>(static_cast<const uint8_t*>(nul) - area);
    if (at == start) return at;
    start = at + 1;
  }
  return kNoEnd;
}

size_t entries_named(const uint8_t* area, size_t end, const std::string& name) {
  size_t count = 0;
  for (size_t start = 0; start < end;) {
    const char* entry = reinterpret_cast<const char*>(area + start);
    if (std::strncmp(entry, name.c_str(), name.size()) == 0 && entry[name.size()] == '=') ++count;
    start += std::strlen(entry) + 1;
  }
  return count;
}

struct Edit {
  std::string name;
  std::string value;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
  const size_t marker = input.find("\xFE\xFE");
  const std::string head = input.substr(0, marker);
  const std::string edits_text = marker == std::string::npos ? "" : input.substr(marker + 2);

  fuzzing::write_environment(fuzzing::fill(head, fuzzing::kDataSize, data[0] % 3));

  fuzzing::Camera camera;
  bootenv::EnvStore env(camera.sim);
  if (bootenv::bootenv_load(env) != 0) fuzzing::broken("a valid copy did not load");
  const size_t area_size = bootenv::bootenv_data_size(env);
  auto held = [&env] { return env.buffer().data() + 5; };
  const bool terminated = list_end(held(), area_size) != kNoEnd;

  std::vector<Edit> group;
  bool saved = false;
  auto apply = [&](const std::vector<Edit>& batch) {
    if (batch.empty()) return;
    const std::vector<uint8_t> before(env.buffer());
    std::vector<bootenv::Assignment> assignments;
    for (const Edit& e : batch) assignments.push_back({e.name.c_str(), e.value.c_str()});
    const int result = bootenv::bootenv_assign_all(env, assignments);
    const size_t end = list_end(held(), area_size);
    if (result != 0) {
      if (env.buffer() != before) fuzzing::broken("a refused set changed the environment");
      return;
    }
    if (!terminated) fuzzing::broken("a set succeeded on a list without an end");
    saved = true;
    if (end == kNoEnd) fuzzing::broken("a set left a list without an end");
    if (env.crc() != image::crc32(0, held(), area_size)) fuzzing::broken("the CRC does not match");
    // The last set of a name is what stays; names with '=' or none are
    // looked up by another name, so only plain ones are checked.
    for (size_t i = batch.size(); i-- > 0;) {
      const Edit& e = batch[i];
      if (e.name.empty() || e.name.find('=') != std::string::npos) continue;
      bool later = false;
      for (size_t j = i + 1; j < batch.size(); ++j) later |= batch[j].name == e.name;
      if (later) continue;
      if (entries_named(held(), end, e.name) != 1) fuzzing::broken("a set name is not there once");
      const auto value = bootenv::bootenv_lookup(env, e.name.c_str());
      if (!value || *value != e.value) fuzzing::broken("a set value is not what a lookup finds");
    }
  };

  // Every set rewrites both copies: a few dozen are plenty for one input.
  int budget = 32;
  for (size_t start = 0; start < edits_text.size() && budget-- > 0;) {
    size_t stop = edits_text.find('\0', start);
    if (stop == std::string::npos) stop = edits_text.size();
    const std::string record = edits_text.substr(start, stop - start);
    start = stop + 1;
    if (record.empty()) continue;
    const char op = record[0];
    const std::string text = record.substr(1);
    const size_t equals = op == 'r' ? text.rfind('=') : text.find('=');
    Edit edit{text.substr(0, equals), equals == std::string::npos ? "" : text.substr(equals + 1)};
    if (op == 'b') edit.value.assign(text.size() * 4099 % (fuzzing::kDataSize + 64), 'x');
    if (op == 'g') {
      group.push_back(edit);
      continue;
    }
    apply(group);
    group.clear();
    apply({edit});
  }
  apply(group);

  if (saved) {
    fuzzing::Camera next;
    bootenv::EnvStore reloaded(next.sim);
    if (bootenv::bootenv_load(reloaded) != 0) fuzzing::broken("a saved environment did not load");
    if (std::memcmp(reloaded.buffer().data() + 5, held(), area_size) != 0)
      fuzzing::broken("the next run does not load what memory holds");
  }
  bootenv::bootenv_release(env);
  return 0;
}
