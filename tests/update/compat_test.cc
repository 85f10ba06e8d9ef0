// The compatibility gate: each rule's refusal, code and text, on cameras
// that differ in environment, identity chip and /tmp files.
#include "update/compat.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bootenv/bootenv.h"
#include "image/image.h"
#include "platform/sim/sim_platform.h"
#include "tests/support/sim_camera.h"

namespace {

using testing_support::make_camera;
using testing_support::TempDir;

// Packs the four fields one byte each, family highest, so comparing two versions compares family,
// then major, minor and build in that order: version(40, 7, 0, 80) is 0x28070050. A field above
// 255 would spill into its neighbour's byte.
constexpr uint32_t version(int family, int major, int minor, int build) {
  return static_cast<uint32_t>(family) << 24 | static_cast<uint32_t>(major) << 16 |
         static_cast<uint32_t>(minor) << 8 | static_cast<uint32_t>(build);
}
// Packs the year into the upper 16 bits and month and day into one byte each, so a later date is a
// larger number: date(2021, 3, 31) is 0x07E5031F and date(2021, 4, 1) is 0x07E50401.
constexpr uint32_t date(int year, int month, int day) {
  return static_cast<uint32_t>(year) << 16 | static_cast<uint32_t>(month) << 8 |
         static_cast<uint32_t>(day);
}

// An image whose "fs" entry carries `v` and `d`, at /img.bin on the camera.
void write_image(const TempDir& root, uint32_t v, uint32_t d = 0) {
  // Every other entry stays zeroed, so only the fs entry has a name, version and date; the file
  // holds just the encoded header of kHeaderSize bytes, with no payload behind it.
  image::ImageEntry entries[image::kEntryCount] = {};
  std::snprintf(entries[image::kEntryFs].name, sizeof entries[0].name, "fs");
  entries[image::kEntryFs].version = v;
  entries[image::kEntryFs].date = d;
  uint8_t raw[image::kHeaderSize];
  image::encode_header(entries, raw);
  root.write("img.bin", std::string(reinterpret_cast<char*>(raw), sizeof raw));
}

// The default chip information with some characters replaced.
std::string chip(std::vector<std::pair<int, char>> changes) {
  // Positions are zero-based indexes into this 32-character default and are written with
  // operator[], which does no bounds check, so each position must be below 32.
  std::string text = "VTC29H6301SA100E0110N00040000000";
  for (auto [position, character] : changes) text[static_cast<size_t>(position)] = character;
  return text;
}

// One gate case: the options make_camera builds the camera from, the version and date put into the
// image's fs entry, and the code and message the gate must return.
struct GateCase {
  const char* case_name;
  std::vector<std::string> camera;
  uint32_t version;
  uint32_t date;
  int code;
  const char* message;
};

// Where nothing else is said the camera has an internal codec, so the
// external-codec rule stays out of the way of versions below 6.0.57.
const std::vector<std::string> kInternalCodec = {"--codec", "codec_internal"};

// Appends `more` to a copy of `options`; by default that adds the internal-codec options, so only
// a case that passes its options bare, as CodecFileMissing does with {}, meets the external-codec
// rule.
std::vector<std::string> with(std::vector<std::string> options,
                              const std::vector<std::string>& more = kInternalCodec) {
  options.insert(options.end(), more.begin(), more.end());
  return options;
}

class GateTest : public ::testing::TestWithParam<GateCase> {
 protected:
  // Builds the camera first, then the image, then a simulated platform over the same root so it
  // sees both; the environment is loaded into the store before the gate reads it.
  int run_gate(const GateCase& c) {
    make_camera(root_, c.camera);
    write_image(root_, c.version, c.date);

    platform::sim::SimPlatform sim(root_.path(), out_, err_);
    bootenv::EnvStore env(sim);
    bootenv::bootenv_load(env);
    return update::check_compatibility(sim, env, "/img.bin", message_);
  }

  TempDir root_;
  platform::StringStream out_;
  platform::StringStream err_;
  // Zero-filled, so it already reads as an empty string if the gate writes nothing into it.
  char message_[256] = {};
};

TEST_P(GateTest, JudgesTheImage) {
  const GateCase& c = GetParam();
  EXPECT_EQ(run_gate(c), c.code);
  EXPECT_STREQ(message_, c.message);
  // rfind with position 0 can only match at the start, so this checks that err_ begins with the
  // message followed by ": ".
  if (c.code != 0) {
    // The refusal also goes out perror-style.
    EXPECT_EQ(err_.text().rfind(std::string(c.message) + ": ", 0), 0u) << err_.text();
  }
}

// The exact setting that brings in the new-flash rule; OtherFlashType shows the lowercase value
// does not, since build 1 passes there.
const char kNewFlash[] = "flashtype=MX35LF1G24AD";

// Boundaries: with new flash, build 77 is refused for 2021-03-31 and accepted from 2021-04-01,
// minor 9 with build 76 is still refused, and major 8 passes whatever the date. Family 41 is
// refused while 40 passes, and 40 is refused once both fs records are removed. Sensor text is
// matched with its newline: imx327 without it meets the imx326 rule, a lone newline the imx124
// rule. Build 75 alone is refused for an AF lens; 76 passes.
INSTANTIATE_TEST_SUITE_P(
    Rules, GateTest,
    ::testing::Values(
        GateCase{"Compatible", kInternalCodec, version(40, 7, 0, 80), date(2022, 3, 4), 0, ""},
        GateCase{"NewFlashOldDate", with({"--set", kNewFlash}), version(40, 7, 0, 77),
                 date(2021, 3, 31), -15,
                 "new flash, date[2021, 3, 31], version must >= XX.7.0.77-r7"},
        GateCase{"NewFlashNewDate", with({"--set", kNewFlash}), version(40, 7, 0, 77),
                 date(2021, 4, 1), 0, ""},
        GateCase{"NewFlashMinorNotCompared", with({"--set", kNewFlash}), version(40, 7, 9, 76),
                 date(2023, 1, 1), -15,
                 "new flash, date[2023, 1, 1], version must >= XX.7.0.77-r7"},
        GateCase{"NewFlashNewMajor", with({"--set", kNewFlash}), version(40, 8, 0, 1),
                 date(2019, 1, 1), 0, ""},
        GateCase{"OtherFlashType", with({"--set", "flashtype=mx35lf1g24ad"}), version(40, 7, 0, 1),
                 date(2019, 1, 1), 0, ""},
        GateCase{"ForeignFamily", kInternalCodec, version(41, 7, 0, 80), date(2022, 3, 4), -15,
                 "CPU not match firmware, update exit.\n"},
        GateCase{"FamilyOfTheSecondSlot",
                 with({"--set", "fs1=name:fs1\\tver:0x1e070050\\tsize:1\\tdate:0x0 "}),
                 version(40, 7, 0, 80), date(2022, 3, 4), 0, ""},
        GateCase{"NoRecordsOnlyFamilyZero", with({"--unset", "fs1", "--unset", "fs2"}),
                 version(40, 7, 0, 80), date(2022, 3, 4), -15,
                 "CPU not match firmware, update exit.\n"},
        GateCase{"SilentChipOldFirmware", with({"--silent-eeprom"}), version(40, 7, 0, 62),
                 date(2022, 3, 4), -16, "Can't find dm2016, version must >= XX.7.0.63.\n"},
        GateCase{"SilentChipNewFirmware", with({"--silent-eeprom"}), version(40, 7, 0, 63),
                 date(2022, 3, 4), 0, ""},
        GateCase{"NewLens", with({"--chipinfo", chip({{16, 'd'}})}), version(40, 7, 0, 72),
                 date(2022, 3, 4), -16,
                 "new lens(2.7~13.5mm) can not support version < XX.7.0.73\n"},
        GateCase{"NewLensE", with({"--chipinfo", chip({{16, 'e'}})}), version(40, 7, 0, 72),
                 date(2022, 3, 4), -16,
                 "new lens(2.7~13.5mm) can not support version < XX.7.0.73\n"},
        GateCase{"CodecFileMissing",
                 {},
                 version(40, 6, 0, 56),
                 date(2022, 3, 4),
                 -16,
                 "external codec 8822  version must >= 6.0.57\n"},
        GateCase{"CodecWithNewline",
                 {"--codec", "codec_external_8822\\n"},
                 version(40, 6, 0, 56),
                 date(2022, 3, 4),
                 0,
                 ""},
        GateCase{"SensorImx327", with({"--sensor", "imx327\\n"}), version(40, 7, 0, 64),
                 date(2022, 3, 4), -16, "imx327 Sensor version must >= 7.0.65\n"},
        GateCase{"SensorWithoutNewlineIsImx326", with({"--sensor", "imx327"}),
                 version(40, 6, 0, 54), date(2022, 3, 4), -16,
                 "imx326 Sensor version must >= 6.0.55\n"},
        GateCase{"SensorNewlineOnlyIsImx124", with({"--sensor", "\\n"}), version(40, 6, 0, 51),
                 date(2022, 3, 4), -16, "imx124/imx291-e Sensor version must >= 6.0.52\n"},
        GateCase{"SensorLvds", with({"--sensor", "imx385_lvds\\n"}), version(40, 7, 0, 65),
                 date(2022, 3, 4), -16, "imx385_lvds Sensor version must >= 7.0.66\n"},
        GateCase{"SensorUnknown", with({"--sensor", "imx385\\n"}), version(40, 6, 0, 57),
                 date(2022, 3, 4), 0, ""},
        GateCase{"OldSpeedDomeTooNew", with({"--chipinfo", chip({{16, '4'}})}),
                 version(40, 7, 0, 71), date(2022, 3, 4), -16,
                 "old speedDome version must <= 7.0.70\n"},
        GateCase{"OldSpeedDomeTooOld", with({"--chipinfo", chip({{16, '4'}})}),
                 version(40, 6, 0, 52), date(2022, 3, 4), -16,
                 "spdDome and bullet version must >= 6.0.53\n"},
        GateCase{"PtzBulletNewLens", with({"--chipinfo", chip({{6, '6'}, {7, '1'}, {21, '3'}})}),
                 version(40, 6, 0, 55), date(2022, 3, 4), -16,
                 "ptz_bullet new lens_pi_ctl must >= 6.0.56\n"},
        GateCase{"NewSpeedDomeS", with({"--chipinfo", chip({{16, 'S'}, {13, '1'}})}),
                 version(40, 7, 0, 58), date(2022, 3, 4), -16, "newspeed version must >= 7.0.59\n"},
        GateCase{"NewSpeedDomeR", with({"--chipinfo", chip({{6, '5'}, {16, 'R'}})}),
                 version(40, 7, 0, 61), date(2022, 3, 4), -16, "newspeed version must >= 7.0.62\n"},
        GateCase{"MiniAfDome", with({"--chipinfo", chip({{6, '7'}, {7, '5'}})}),
                 version(40, 7, 0, 64), date(2022, 3, 4), -16,
                 "mini af dome version must >= 7.0.65\n"},
        GateCase{"AfLensVersion75", with({"--chipinfo", chip({{16, 'S'}, {13, '1'}})}),
                 version(40, 7, 0, 75), date(2022, 3, 4), -16,
                 "AF lens(12X/23X/30X/36X/42X) can not use version 75\n"},
        // Character 16 of a shorter stored string is its terminator, no AF lens.
        GateCase{"AfLensShortChipInformation", with({"--set", "chipinfo=VTC29H6301SA100"}),
                 version(40, 7, 0, 75), date(2022, 3, 4), 0, ""},
        GateCase{"AfLensVersion76", with({"--chipinfo", chip({{16, 'W'}})}), version(40, 7, 0, 76),
                 date(2022, 3, 4), 0, ""}),
    [](const auto& info) { return std::string(info.param.case_name); });

class GateImageTest : public ::testing::Test {
 protected:
  TempDir root_;
  platform::StringStream out_;
  platform::StringStream err_;
  char message_[256] = {};
};

// Each refusal returns -1: a missing file, and a file of 2047 zero bytes, one short of the
// header's worth the FIFO below supplies.
TEST_F(GateImageTest, UnreadableImagesAreRefused) {
  make_camera(root_);
  root_.write("short.bin", std::string(2047, '\0'));
  platform::sim::SimPlatform sim(root_.path(), out_, err_);
  bootenv::EnvStore env(sim);
  bootenv::bootenv_load(env);
  EXPECT_EQ(update::check_compatibility(sim, env, "/missing.bin", message_), -1);
  EXPECT_STREQ(message_, "open output imager!\n");
  EXPECT_EQ(update::check_compatibility(sim, env, "/short.bin", message_), -1);
  EXPECT_STREQ(message_, "read output imager\n");

  // A FIFO with a header's worth of data waiting: read, it would pass as an
  // all-zero header; opened for reading alone with no writer, it would hang.
  ASSERT_EQ(mkfifo(root_.file("fifo").c_str(), 0600), 0);
  // O_RDWR keeps a writer on the FIFO and O_NONBLOCK lets this open return at once, so the 2048
  // bytes stay queued while the gate looks at the path.
  const int writer = ::open(root_.file("fifo").c_str(), O_RDWR | O_NONBLOCK);
  ASSERT_GE(writer, 0);
  ASSERT_EQ(::write(writer, std::string(2048, '\0').data(), 2048), 2048);
  // Clears the earlier refusals' output so only the FIFO's text is compared.
  err_.clear();
  EXPECT_EQ(update::check_compatibility(sim, env, "/fifo", message_), -1);
  EXPECT_STREQ(message_, "\"/fifo\" is not a regular file\n");
  // The perror form: the message with its own newline, then ": " and the text for EINVAL.
  EXPECT_EQ(err_.text(), "\"/fifo\" is not a regular file\n: Invalid argument\n");
  ::close(writer);
  // out_ is checked only here, so this covers all three refusals: none prints the version line
  // seen in passing runs.
  EXPECT_EQ(out_.text(), "");
}

TEST_F(GateImageTest, ChipInformationIsReadOnceAndKept) {
  // No "chipinfo" yet: the EEPROM's string is stored for later runs.
  make_camera(root_, with({"--chipinfo", chip({{16, '4'}})}));
  write_image(root_, version(40, 7, 0, 70));
  {
    platform::sim::SimPlatform sim(root_.path(), out_, err_);
    bootenv::EnvStore env(sim);
    bootenv::bootenv_load(env);
    // Build 70 is the highest an old speed dome accepts, so this first run passes.
    EXPECT_EQ(update::check_compatibility(sim, env, "/img.bin", message_), 0);
  }
  EXPECT_EQ(out_.text(), "version = 40.7.0.70\n");
  EXPECT_NE(
      testing_support::printed_environment(root_).find("chipinfo=" + chip({{16, '4'}}) + "\n"),
      std::string::npos);

  // Later runs take it from the environment, even with the chip gone.
  std::remove(root_.file("dev/i2c-2").c_str());
  // Build 71 is one past that limit; with the bus device removed, the refusal below can only come
  // from the stored chipinfo.
  write_image(root_, version(40, 7, 0, 71));
  platform::sim::SimPlatform sim(root_.path(), out_, err_);
  bootenv::EnvStore env(sim);
  bootenv::bootenv_load(env);
  EXPECT_EQ(update::check_compatibility(sim, env, "/img.bin", message_), -16);
  EXPECT_STREQ(message_, "old speedDome version must <= 7.0.70\n");
}

// With no bus, build 80 still passes, and each bus access prints its own open failure before the
// read error.
TEST_F(GateImageTest, MissingBusGivesTheDefaultChipInformation) {
  make_camera(root_, with({"--no-eeprom"}));
  write_image(root_, version(40, 7, 0, 80));
  platform::sim::SimPlatform sim(root_.path(), out_, err_);
  bootenv::EnvStore env(sim);
  bootenv::bootenv_load(env);
  EXPECT_EQ(update::check_compatibility(sim, env, "/img.bin", message_), 0);
  EXPECT_EQ(out_.text(),
            "version = 40.7.0.80\n"
            "Unable to open i2c bus 2!!!\n"  // the probe
            "Unable to open i2c bus 2!!!\n"  // the chip information read
            "dm2016 read addr 0x0 error. \n");
  // The fallback is not stored: unlike an EEPROM read, it leaves no chipinfo in the environment.
  EXPECT_EQ(testing_support::printed_environment(root_).find("chipinfo="), std::string::npos);
}

}  // namespace
