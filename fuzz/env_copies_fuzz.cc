// Both environment copies as any bytes, on NAND (with bad blocks), NOR or a
// device that is no flash: loading takes the copy the boot loader would
// take, or the default, or fails, and writes nothing; a set that then
// reports success is what the next run loads.
//
// Input: byte 0, the kind of env1 (bits 0-1) and env2 (bits 2-3): 0 and 2
// NAND, 1 NOR, 3 RAM; byte 1, the bad erase blocks of env1 (low four bits)
// and env2 (high four), NAND only; byte 2, bit 0 and 1: give copy 0 and copy
// 1 a right CRC, bits 2-3: what follows each copy's bytes (zero bytes, 0xFF,
// the bytes again). The rest, cut in two halves, are the first bytes of
// copy 0 and copy 1, header included.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "bootenv/bootenv.h"
#include "fuzz/fuzz_support.h"
#include "image/crc32.h"

namespace {

enum class Kind { kNand, kNor, kRam };

struct Device {
  Kind kind;
  unsigned bad;  // bit i: erase block i is bad
  std::string copy;
  bool crc_ok;
};

uint32_t data_crc(const std::string& copy) {
  return image::crc32(0, reinterpret_cast<const uint8_t*>(copy.data()) + 5, fuzzing::kCopySize - 5);
}

void write_device(int n, const Device& d) {
  std::string flash(bootenv::kEnvEraseSize, '\x5A');
  flash.replace(0, d.copy.size(), d.copy);
  std::string geometry;
  switch (d.kind) {
    case Kind::kNand:
      geometry = "type=nand\nerasesize=0x20000\nwritesize=2048\noobsize=64\n";
      if (d.bad != 0) {
        geometry += "bad=";
        const char* separator = "";
        for (unsigned block = 0; block < 4; ++block) {
          if ((d.bad & (1u << block)) == 0) continue;
          geometry += separator + std::to_string(block);
          separator = ",";
        }
        geometry += "\n";
      }
      break;
    case Kind::kNor:
      geometry = "type=nor\nerasesize=0x10000\nwritesize=1\noobsize=0\n";
      break;
    case Kind::kRam:
      geometry = "type=1\nerasesize=0x10000\nwritesize=1\noobsize=0\n";
      break;
  }
  const std::string name = "dev/mtd" + std::to_string(n);
  fuzzing::write_file(name, flash);
  fuzzing::write_file(name + ".geometry", geometry);
}

// Which valid copy is newer: NAND counts up with 0 following 255, NOR marks
// the copy in use 1 and the superseded one 0.
int newer_copy(Kind kind, uint8_t flag0, uint8_t flag1) {
  if (kind == Kind::kNand) {
    if (flag0 == 255 && flag1 == 0) return 1;
    if (flag1 == 255 && flag0 == 0) return 0;
    return flag1 > flag0 ? 1 : 0;
  }
  if (flag0 == 1 && flag1 == 0) return 0;
  if (flag0 == 0 && flag1 == 1) return 1;
  if (flag0 == flag1 || flag0 == 0xFF) return 0;
  return flag1 == 0xFF ? 1 : 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const std::string rest(reinterpret_cast<const char*>(data) + 3, size - 3);
  const std::string heads[2] = {rest.substr(0, rest.size() / 2), rest.substr(rest.size() / 2)};
  static constexpr Kind kKinds[4] = {Kind::kNand, Kind::kNor, Kind::kNand, Kind::kRam};
  Device devices[2];
  for (int i = 0; i < 2; ++i) {
    Device& d = devices[i];
    d.kind = kKinds[(data[0] >> (2 * i)) & 3];
    d.bad = d.kind == Kind::kNand ? (data[1] >> (4 * i)) & 0xF : 0;
    d.copy = fuzzing::fill(heads[i], fuzzing::kCopySize, (data[2] >> 2) & 3);
    auto* header = reinterpret_cast<uint8_t*>(d.copy.data());
    if ((data[2] >> i) & 1) image::store_le32(header, data_crc(d.copy));
    d.crc_ok = image::load_le32(header) == data_crc(d.copy);
    write_device(i + 1, d);
  }

  // What loading must come to. NAND reads a copy only from a good first
  // block (the store's range is one 512 KiB block); a device that is no
  // flash fails the load.
  bool readable[2];
  bool valid[2];
  for (int i = 0; i < 2; ++i) {
    readable[i] = devices[i].kind == Kind::kNor || (devices[i].bad & 1) == 0;
    valid[i] = readable[i] && devices[i].crc_ok;
  }
  const bool loads = devices[0].kind != Kind::kRam && devices[1].kind != Kind::kRam &&
                     (readable[0] || readable[1]) && (readable[0] || valid[1]) &&
                     (readable[1] || valid[0]) && devices[0].kind == devices[1].kind;
  int expected_copy = 0;
  if (valid[0] && valid[1]) {
    expected_copy = newer_copy(devices[0].kind, static_cast<uint8_t>(devices[0].copy[4]),
                               static_cast<uint8_t>(devices[1].copy[4]));
  } else if (valid[1]) {
    expected_copy = 1;
  }

  fuzzing::Camera camera;
  bootenv::EnvStore env(camera.sim);
  const int result = bootenv::bootenv_load(env);
  if ((result == 0) != loads) fuzzing::broken("loading succeeded or failed against the copies");
  if (fuzzing::file_exists("flash.log")) fuzzing::broken("loading wrote to flash");
  if (result != 0) {
    if (env.loaded() || !env.buffer().empty()) fuzzing::broken("a failed load left a store");
    return 0;
  }
  if (env.current_copy() != expected_copy) fuzzing::broken("loading took the wrong copy");
  const std::string& chosen = devices[expected_copy].copy;
  const uint8_t* held = env.buffer().data();
  if (env.buffer().size() != fuzzing::kCopySize) fuzzing::broken("the store holds no whole copy");
  if (!valid[0] && !valid[1]) {
    if (std::memcmp(held + 5, bootenv::kDefaultEnvironment, bootenv::kDefaultEnvironmentSize) != 0)
      fuzzing::broken("both copies bad and no default environment");
  } else if (std::memcmp(held + 5, chosen.data() + 5, fuzzing::kCopySize - 5) != 0 ||
             env.flag() != static_cast<uint8_t>(chosen[4])) {
    fuzzing::broken("the store does not hold the copy it took");
  }
  bootenv::hs_printenv(env);

  // A set that reports success must be what the next run loads.
  if (bootenv::bootenv_assign(env, "fuzz", "set") == 0) {
    fuzzing::Camera next;
    bootenv::EnvStore reloaded(next.sim);
    if (bootenv::bootenv_load(reloaded) != 0) fuzzing::broken("a saved environment did not load");
    const auto value = bootenv::bootenv_lookup(reloaded, "fuzz");
    if (!value || *value != "set") fuzzing::broken("a set reported success and was lost");
  } else if (devices[0].bad == 0 && devices[1].bad == 0) {
    // Without bad blocks every save can be written; only an environment
    // without room or end may refuse one, before it touches the flash.
    if (fuzzing::file_exists("flash.log")) fuzzing::broken("a refused set changed the flash");
  }
  return 0;
}
