// The NAND copies' counter across the wrap from 255 to 0, against an old
// target copy that is still valid: after a save the next run must load the
// new values, whether the target copy was rewritten or could not be.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "bootenv/bootenv.h"
#include "tests/bootenv/env_flash_fixture.h"

namespace {

using env_testing::copy_image;
using env_testing::entries;

// One save across the counter wrap; the values are chosen so that the counter left on the
// rewritten current copy must still beat the target's counter at the next load.
struct CounterCase {
  const char* case_name;
  // A copy index, 0 or 1; the copies lie on devices 1 and 2.
  int current;               // the row the counters make current at loading
  uint8_t counter;           // its counter
  // The target keeps a valid CRC, so the next load picks the current copy only if its counter
  // wins.
  uint8_t stale;             // the target copy's counter: older, still valid
  bool target_fails;         // the target cannot be erased during the save
  // Left at 0 when the target fails, since the target is never written then.
  uint8_t target_flag = 0;   // on flash after the save, when written
  uint8_t current_flag = 0;  // on flash after the save
};

class EnvCounterWrapTest : public env_testing::EnvFlashTest,
                           public ::testing::WithParamInterface<CounterCase> {};

TEST_P(EnvCounterWrapTest, TheNextRunLoadsTheSavedValues) {
  const CounterCase& c = GetParam();
  // Current 0 gives current device 1 and target 2; current 1 gives current 2 and target 1.
  const int current_dev = c.current + 1;
  const int target_dev = 2 - c.current;
  const std::string stale = copy_image(entries({"a=stale"}), c.stale);
  make_device(current_dev, copy_image(entries({"a=old"}), c.counter));
  make_device(target_dev, stale);
  ASSERT_EQ(bootenv::bootenv_load(store_), 0);
  ASSERT_EQ(store_.current_copy(), c.current);
  // The target's erase fails once, during the save; the load above has already run and is not
  // affected.
  if (c.target_fails) inject("fail erase " + path(target_dev) + "\n");

  // A save whose target alone fails still reports success, with the error only printed.
  ASSERT_EQ(bootenv::bootenv_assign(store_, "a", "new"), 0);
  EXPECT_EQ(err_.text(), c.target_fails
                             ? "MTD erase error on " + path(target_dev) + ": Input/output error\n"
                             : "");
  EXPECT_EQ(copy_on(current_dev), copy_image(entries({"a=new"}), c.current_flag));
  EXPECT_EQ(copy_on(target_dev),
            c.target_fails ? stale : copy_image(entries({"a=new"}), c.target_flag));
  // The store's flag follows the counter written on the current copy.
  EXPECT_EQ(store_.flag(), c.current_flag);

  // A new store's load must take the same copy and the new value, which holds only if the counters
  // compare as planned.
  const auto next = reload("a");
  EXPECT_EQ(next.current_copy, c.current);
  EXPECT_EQ(next.value, "new");
}

// At 254 the target gets 255 and the current copy wraps to 0, which the load takes over 255; at
// 255 they get 0 and 1, and at 0 they get 1 and 2. When the target fails, the current copy keeps
// its counter, which already leads the target: 254 over 253, 255 over 254 or 200, and 0 over 255.
INSTANTIATE_TEST_SUITE_P(
    Counters, EnvCounterWrapTest,
    ::testing::Values(CounterCase{.case_name = "At254TargetGetsTheLast",
                                  .current = 0,
                                  .counter = 254,
                                  .stale = 253,
                                  .target_fails = false,
                                  .target_flag = 255,
                                  .current_flag = 0},
                      CounterCase{.case_name = "At254AgainstZero",
                                  .current = 1,
                                  .counter = 254,
                                  .stale = 0,
                                  .target_fails = false,
                                  .target_flag = 255,
                                  .current_flag = 0},
                      CounterCase{.case_name = "At255BothWrap",
                                  .current = 1,
                                  .counter = 255,
                                  .stale = 254,
                                  .target_fails = false,
                                  .target_flag = 0,
                                  .current_flag = 1},
                      CounterCase{.case_name = "At0AfterTheWrap",
                                  .current = 0,
                                  .counter = 0,
                                  .stale = 255,
                                  .target_fails = false,
                                  .target_flag = 1,
                                  .current_flag = 2},
                      // The target keeps its old copy: the current one must still lead it.
                      CounterCase{.case_name = "At254TargetFails",
                                  .current = 0,
                                  .counter = 254,
                                  .stale = 253,
                                  .target_fails = true,
                                  .current_flag = 254},
                      CounterCase{.case_name = "At255TargetFails",
                                  .current = 1,
                                  .counter = 255,
                                  .stale = 254,
                                  .target_fails = true,
                                  .current_flag = 255},
                      CounterCase{.case_name = "At255TargetFailsFarBehind",
                                  .current = 0,
                                  .counter = 255,
                                  .stale = 200,
                                  .target_fails = true,
                                  .current_flag = 255},
                      CounterCase{.case_name = "At0TargetFailsAt255",
                                  .current = 1,
                                  .counter = 0,
                                  .stale = 255,
                                  .target_fails = true,
                                  .current_flag = 0}),
    [](const auto& info) { return std::string(info.param.case_name); });

}  // namespace
