// The configuration file: every key, and what is wrong with a bad line.
#include "agent/config.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "agent/state.h"

namespace {

TEST(ConfigTest, ReadsEveryKey) {
  agent::AgentConfig config;
  ASSERT_EQ(agent::parse_config("# the fleet\n"
                                "server = https://fleet.example:8443\n"
                                "tenant=CAMERAS\n"
                                "  controller_id = cam-7   # its name there\n"
                                "target_token = abc=def\n"
                                "ca_file = /etc/ssl/fleet.pem\n"
                                "client_cert = /etc/update/cert.pem\n"
                                "client_key = /etc/update/key.pem\n"
                                "poll_floor = 60\n"
                                "poll_ceiling = 3600\n"
                                "network_timeout = 10\n"
                                "download_retries = 5\n"
                                "reboot = never\n"
                                "root = /tmp/cam\n"
                                "state_dir = /data/agent\n"
                                "update_command = /opt/update --quiet\n"
                                "reboot_command = systemctl reboot\n",
                                &config),
            "");
  EXPECT_EQ(config.server, "https://fleet.example:8443");
  EXPECT_EQ(config.tenant, "CAMERAS");
  EXPECT_EQ(config.controller_id, "cam-7");
  EXPECT_EQ(config.target_token, "abc=def");
  EXPECT_EQ(config.ca_file, "/etc/ssl/fleet.pem");
  EXPECT_EQ(config.client_key, "/etc/update/key.pem");
  EXPECT_EQ(config.poll_floor_s, 60u);
  EXPECT_EQ(config.poll_ceiling_s, 3600u);
  EXPECT_EQ(config.network_timeout_s, 10u);
  EXPECT_EQ(config.download_retries, 5u);
  EXPECT_EQ(config.reboot, agent::RebootPolicy::kNever);
  EXPECT_EQ(config.path("/proc/cmdline"), "/tmp/cam/proc/cmdline");
  EXPECT_EQ(config.state_dir, "/data/agent");
  EXPECT_EQ(config.update_command, "/opt/update --quiet");
  EXPECT_EQ(config.reboot_command, "systemctl reboot");
  EXPECT_EQ(agent::check_config(config), "");
}

TEST(ConfigTest, NamesTheFirstBadLine) {
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"server = https://s\nsever = x\n", "line 2: unknown key 'sever'"},
      {"server https://s\n", "line 1: no '=' in 'server https://s'"},
      {"\n\npoll_floor = 30s\n", "line 3: bad value '30s' for poll_floor"},
      {"reboot = later\n", "line 1: bad value 'later' for reboot"},
  };
  for (const auto& c : cases) {
    agent::AgentConfig config;
    EXPECT_EQ(agent::parse_config(c.text, &config), c.error);
  }
}

TEST(ConfigTest, RefusesSettingsThatCannotWork) {
  const struct {
    const char* text;
    const char* problem;
  } cases[] = {
      {"", "no server"},
      {"server = ftp://s\n", "server must start with https:// or http://"},
      {"server = https://s\ntarget_token = a\ngateway_token = b\n",
       "target_token and gateway_token both set: give one"},
      {"server = https://s\nclient_cert = c.pem\n", "client_cert and client_key go together"},
      {"server = https://s\npoll_floor = 600\npoll_ceiling = 60\n",
       "poll_floor must be at least 1 and at most poll_ceiling"},
  };
  for (const auto& c : cases) {
    agent::AgentConfig config;
    ASSERT_EQ(agent::parse_config(c.text, &config), "");
    EXPECT_EQ(agent::check_config(config), c.problem);
  }
}

TEST(PendingActionTest, SurvivesItsFileAndRefusesOthers) {
  agent::PendingAction action;
  // Whole strings moved in: GCC 12 at -O3 warns falsely (-Wrestrict) of a
  // short literal assigned in place.
  action.id = std::string("17");
  action.phase = agent::Phase::kRebooting;
  action.old_slot = std::string("1");
  action.boot_id = std::string("b1");
  action.version = std::string("40.7.0.81");
  const auto read = agent::parse_pending(agent::pending_text(action));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->id, "17");
  EXPECT_EQ(read->phase, agent::Phase::kRebooting);
  EXPECT_EQ(read->old_slot, "1");
  EXPECT_EQ(read->boot_id, "b1");
  EXPECT_EQ(read->version, "40.7.0.81");
  EXPECT_FALSE(agent::parse_pending("id=17\nphase=done\n"));
  EXPECT_FALSE(agent::parse_pending("phase=installing\n"));
  EXPECT_FALSE(agent::parse_pending(""));
}

TEST(RunningSlotTest, IsTheRootFileSystemsSlot) {
  EXPECT_EQ(agent::running_slot("mem=148M console=ttyAMA0,115200 ubi.mtd=fs2 root=ubi0:rootfs\n"),
            "2");
  EXPECT_EQ(agent::running_slot("ubi.mtd=fs1"), "1");
  EXPECT_EQ(agent::running_slot("console=ttyAMA0 root=/dev/nfs"), "");
}

}  // namespace
