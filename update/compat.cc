#include "update/compat.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "bootcfg/part_table.h"
#include "eeprom/dm2016.h"
#include "image/entry_text.h"
#include "platform/io.h"

namespace update {
namespace {

constexpr size_t kHeaderSize = image::kHeaderSize;

// Versions compare by their major and build numbers only.
struct Version {
  uint32_t word;
  int family() const { return image::version_part(word, 0); }
  int major() const { return image::version_part(word, 1); }
  int build() const { return image::version_part(word, 3); }
  bool below(int a, int b) const { return major() < a || (major() == a && build() < b); }
  bool equals(int a, int b) const { return major() == a && build() == b; }
  bool above(int a, int b) const { return major() > a || (major() == a && build() > b); }
};

class Refusal {
 public:
  Refusal(platform::Platform& p, char (&message)[256]) : p_(p), message_(message) {}

  // Formats the text into the caller's buffer, reports it perror-style with
  // whatever errno holds, and gives the refusal's code back.
  int operator()(GateRefusal refusal, const char* format, ...)
      __attribute__((format(printf, 3, 4))) {
    va_list args;
    va_start(args, format);
    std::vsnprintf(message_, sizeof message_, format, args);
    va_end(args);
    platform::print_error(p_.err(), message_);
    return code(refusal);
  }

 private:
  platform::Platform& p_;
  char (&message_)[256];
};

// The first at most 32 bytes of a small file under /tmp, up to a zero byte;
// empty when the file cannot be opened or is no regular file (O_NONBLOCK: a
// FIFO planted there must not hang the run).
std::string read_tmp_text(platform::Platform& p, const char* path) {
  char text[33] = {};
  platform::FileHandle file(p, p.open(path, O_RDONLY | O_NONBLOCK));
  platform::FileStatus status;
  if (!file.valid() || p.fstat(file.get(), &status) != 0 || !S_ISREG(status.mode)) return {};
  platform::read_fully(p, file.get(), text, 32);  // what arrived counts
  return std::string(text);                       // ends at the first zero byte
}

int installed_family(bootenv::EnvStore& env, const char* key) {
  bootcfg::FirmwareRecord record;
  auto value = bootenv::bootenv_lookup(env, key);
  bootcfg::parse_firmware_record(value ? value->c_str() : "", &record);
  return Version{record.version}.family();
}

struct Sensor {
  const char* name;
  bool drop_last;  // the file's single line ends with a newline
  int major;
  int build;
  const char* text;
};

constexpr Sensor kSensors[] = {
    {"imx124", true, 6, 52, "imx124/imx291-e Sensor version must >= 6.0.52\n"},
    {"imx291-e", true, 6, 52, "imx124/imx291-e Sensor version must >= 6.0.52\n"},
    {"imx326", true, 6, 55, "imx326 Sensor version must >= 6.0.55\n"},
    {"imx327", true, 7, 65, "imx327 Sensor version must >= 7.0.65\n"},
    {"imx335", true, 7, 65, "imx327 Sensor version must >= 7.0.65\n"},
    {"imx385_lvds", false, 7, 66, "imx385_lvds Sensor version must >= 7.0.66\n"},
};

bool is_prefix(const std::string& text, const char* of) {
  return std::strncmp(text.c_str(), of, text.size()) == 0 && text.size() <= std::strlen(of);
}

const Sensor* select_sensor(const std::string& text) {
  for (const Sensor& sensor : kSensors) {
    if (sensor.drop_last) {
      if (!text.empty() && is_prefix(text.substr(0, text.size() - 1), sensor.name)) return &sensor;
    } else if (text.rfind(sensor.name, 0) == 0) {
      return &sensor;
    }
  }
  return nullptr;
}

}  // namespace

namespace {
// The keyring's verdict, then the hardware rules, on the header in *judged.
int judge_header(platform::Platform& p, bootenv::EnvStore& env, char (&message)[256],
                 image::ImageRecord* judged, const image::Trust* trust, const GateFiles* files);
}  // namespace

GateFiles read_gate_files(platform::Platform& p) {
  // Reads that all succeed leave errno as it was, as they always did.
  const int before = errno;
  errno = 0;
  GateFiles files{.sensor = read_tmp_text(p, "/tmp/sensor_type"),
                  .codec = read_tmp_text(p, "/tmp/codec_type")};
  files.error = errno;
  if (files.error == 0) errno = before;
  return files;
}

int check_compatibility(platform::Platform& p, bootenv::EnvStore& env, const char* path,
                        char (&message)[256], image::ImageRecord* judged, const image::Trust* trust,
                        const GateFiles* files) {
  using enum GateRefusal;
  Refusal refuse(p, message);
  // A keyring that exists but cannot be used refuses everything: failing
  // open would install what nobody signed.
  const bool signed_only = trust != nullptr && trust->required;
  if (signed_only && !trust->problem.empty()) {
    std::snprintf(message, sizeof message, "%s", trust->problem.c_str());
    return code(kUnauthenticImage);
  }
  uint8_t header[kHeaderSize] = {};
  {
    platform::FileHandle image(p, -1);
    platform::FileStatus status;
    switch (image::image_open_file(p, path, image, &status, nullptr)) {
      case image::ImageOpen::kOpened:
        break;
      case image::ImageOpen::kNotRegular:
        // The refusal reads as the system's report would for such a file.
        errno = EINVAL;
        return refuse(kImageUnreadable, "\"%s\" is not a regular file\n", path);
      case image::ImageOpen::kOpenFailed:
      case image::ImageOpen::kStatusFailed:
      case image::ImageOpen::kChanged:
        return refuse(kImageUnreadable, "%s\n", "open output imager!");
    }
    // Without a keyring only the file's own protection holds it to what the
    // caller judged: a file another user owns or can write can be rewritten
    // behind its times between the judging and the write.
    if (!signed_only && status.owner != p.user_id()) {
      std::snprintf(message, sizeof message,
                    "image %s belongs to user %u: copy it to a file only you can write!\n", path,
                    status.owner);
      return code(kUnauthenticImage);
    }
    if (!signed_only && (status.mode & (S_IWGRP | S_IWOTH)) != 0) {
      std::snprintf(message, sizeof message,
                    "image %s can be written by other users (mode %04o): copy it to a file only "
                    "you can write!\n",
                    path, status.mode & 07777);
      return code(kUnauthenticImage);
    }
    if (platform::read_fully(p, image.get(), header, kHeaderSize) !=
        static_cast<ssize_t>(kHeaderSize)) {
      image.reset();
      return refuse(kImageUnreadable, "%s\n", "read output imager");
    }
    image::image_take_record(status, header, judged);
  }
  return judge_header(p, env, message, judged, trust, files);
}

int check_stream_compatibility(platform::Platform& p, bootenv::EnvStore& env,
                               const uint8_t (&header)[image::kHeaderSize], char (&message)[256],
                               image::ImageRecord* judged, const image::Trust* trust,
                               const GateFiles* files) {
  const bool signed_only = trust != nullptr && trust->required;
  if (signed_only && !trust->problem.empty()) {
    std::snprintf(message, sizeof message, "%s", trust->problem.c_str());
    return code(GateRefusal::kUnauthenticImage);
  }
  // No file: the header is all there is to hold to.
  image::image_take_record(platform::FileStatus{}, header, judged);
  return judge_header(p, env, message, judged, trust, files);
}

namespace {

int judge_header(platform::Platform& p, bootenv::EnvStore& env, char (&message)[256],
                 image::ImageRecord* judged, const image::Trust* trust, const GateFiles* files) {
  using enum GateRefusal;
  Refusal refuse(p, message);
  if (trust != nullptr && trust->required) {
    image::SignatureBlock block;
    const image::SignatureVerdict verdict =
        image::judge_signature(judged->header, trust->keys, trust->floor, &block);
    if (verdict != image::SignatureVerdict::kValid) {
      std::snprintf(message, sizeof message, "%s",
                    image::signature_refusal(verdict, block, trust->floor).c_str());
      return code(kUnauthenticImage);
    }
    judged->signature_checked = true;
  }
  const uint8_t(&header)[kHeaderSize] = judged->header;
  // The root file system's entry speaks for the whole image.
  image::ImageHeader decoded;
  image::decode_header(header, &decoded);
  const image::ImageEntry& fs = decoded.entries[image::kEntryFs];
  platform::print(p.out(), "version = %s\n", image::version_text(fs.version).c_str());
  const Version v{fs.version};
  const auto [year, month, day] = image::decode_date(fs.date);

  // 1: a new NAND chip needs firmware from 7.0.77 built after March 2021.
  auto flashtype = bootenv::bootenv_lookup(env, "flashtype");
  if (flashtype && *flashtype == "MX35LF1G24AD") {
    platform::print(p.out(), "==date:%d, %d, %d==\n", year, month, day);
    bool too_old =
        v.below(7, 77) || (v.equals(7, 77) && (year <= 2020 || (year == 2021 && month <= 3)));
    if (too_old)
      return refuse(kNotForThisBoard, "new flash, date[%d, %d, %d], version must >= XX.7.0.77-r7",
                    year, month, day);
  }

  // 2: the processor family must be one of the installed firmware's.
  if (v.family() != installed_family(env, "fs1") && v.family() != installed_family(env, "fs2"))
    return refuse(kNotForThisBoard, "%s\n", "CPU not match firmware, update exit.");

  // 3, 4: the identity chip.
  if (!eeprom::dm2016_probe(p) && v.below(7, 63))
    return refuse(kVersionNotForThisModel, "%s\n", "Can't find dm2016, version must >= XX.7.0.63.");
  char c[64] = {};
  if (eeprom::get_chipinfo(p, env, c) != 0)
    return refuse(kChipInfoUnreadable, "%s\n", "Can't read chipinfo.");

  // 5: the 2.7-13.5 mm lens.
  if ((c[16] == 'd' || c[16] == 'e') && v.below(7, 73))
    return refuse(kVersionNotForThisModel, "%s\n",
                  "new lens(2.7~13.5mm) can not support version < XX.7.0.73");

  const GateFiles read_now = files == nullptr ? read_gate_files(p) : GateFiles{};
  if (files != nullptr && files->error != 0) errno = files->error;
  const std::string& sensor = (files != nullptr ? *files : read_now).sensor;
  const std::string& codec = (files != nullptr ? *files : read_now).codec;

  // 6: the external audio codec (also assumed when nothing says otherwise).
  if (is_prefix(codec, "codec_external_8822") && v.below(6, 57))
    return refuse(kVersionNotForThisModel, "%s\n", "external codec 8822  version must >= 6.0.57");

  // 7: the image sensor.
  if (const Sensor* selected = select_sensor(sensor))
    if (v.below(selected->major, selected->build))
      return refuse(kVersionNotForThisModel, "%s", selected->text);

  // 8-14: camera types, told by single characters of the chip information.
  if (c[16] == '4' && v.above(7, 70))
    return refuse(kVersionNotForThisModel, "%s\n", "old speedDome version must <= 7.0.70");
  if ((c[16] == '4' || (c[6] == '6' && c[7] == '1')) && v.below(6, 53))
    return refuse(kVersionNotForThisModel, "%s\n", "spdDome and bullet version must >= 6.0.53");
  if (c[6] == '6' && c[7] == '1' && c[21] == '3' && v.below(6, 56))
    return refuse(kVersionNotForThisModel, "%s\n", "ptz_bullet new lens_pi_ctl must >= 6.0.56");
  if (c[16] == 'S' && c[13] == '1' && v.below(7, 59))
    return refuse(kVersionNotForThisModel, "%s\n", "newspeed version must >= 7.0.59");
  if (c[6] == '5' && c[16] == 'R' && v.below(7, 62))
    return refuse(kVersionNotForThisModel, "%s\n", "newspeed version must >= 7.0.62");
  if (c[6] == '7' && c[7] == '5' && v.below(7, 65))
    return refuse(kVersionNotForThisModel, "%s\n", "mini af dome version must >= 7.0.65");
  if (std::strchr("5WSYZ", c[16]) != nullptr && c[16] != '\0' && v.equals(7, 75))
    return refuse(kVersionNotForThisModel, "%s\n",
                  "AF lens(12X/23X/30X/36X/42X) can not use version 75");
  return 0;
}

}  // namespace

int check_compatibility(platform::Platform& p, bootenv::EnvStore& env, const char* path,
                        char (&message)[256]) {
  image::ImageRecord judged;
  return check_compatibility(p, env, path, message, &judged);
}

}  // namespace update
