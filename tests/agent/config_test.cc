// The configuration file: every key, and what is wrong with a bad line.
#include "agent/config.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "agent/state.h"

namespace {

// The result of parse_config is an error message, and an empty one means success. The text shows
// the rules a line follows: whole-line "#" comments are skipped, space around key and value is
// trimmed, a trailing "# ..." after a value is dropped, and only the first '=' splits the line, so
// target_token keeps "abc=def" whole.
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
  // root is not read back as a field; path() puts it in front of an absolute path, so
  // "/proc/cmdline" under root "/tmp/cam" becomes "/tmp/cam/proc/cmdline".
  EXPECT_EQ(config.path("/proc/cmdline"), "/tmp/cam/proc/cmdline");
  EXPECT_EQ(config.state_dir, "/data/agent");
  EXPECT_EQ(config.update_command, "/opt/update --quiet");
  EXPECT_EQ(config.reboot_command, "systemctl reboot");
  // check_config is a second step after parsing and also returns an empty string when the settings
  // can be used together.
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
  // A fresh config for each case keeps values from an earlier case out of the next one.
  for (const auto& c : cases) {
    agent::AgentConfig config;
    EXPECT_EQ(agent::parse_config(c.text, &config), c.error);
  }
}

// Every case here parses without error, so each refusal comes from check_config alone, and only
// one problem is named per config. Empty text leaves the defaults, which have no server.
TEST(ConfigTest, RefusesSettingsThatCannotWork) {
  const struct {
    const char* text;
    const char* problem;
  } cases[] = {
      {"", "no server"},
      {"server = ftp://s\n", "server must be https://host[:port] or http://host[:port]"},
      {"server = http://s\n",
       "server is http://: the token would travel in clear (insecure_http = yes allows it in a "
       "lab)"},
      {"server = https://s\ndownload_origin = http://cdn\n",
       "download_origin 'http://cdn' is not https://host[:port]"},
      {"server = https://s\ndownload_origin = https://cdn/files\n",
       "download_origin 'https://cdn/files' is not https://host[:port]"},
      // Each bound keeps a wait finite or within what update accepts.
      {"server = https://s\nnetwork_timeout = 0\n", "network_timeout must be 1 to 600"},
      {"server = https://s\nnetwork_timeout = 4000000\n", "network_timeout must be 1 to 600"},
      {"server = https://s\nrequest_deadline = 0\n", "request_deadline must be 1 to 3600"},
      {"server = https://s\nresume_budget = 99999\n", "resume_budget must be 0 to 36000"},
      {"server = https://s\ndownload_retries = 4000000000\n",
       "download_retries must be 0 to 10000"},
      {"server = https://s\npoll_ceiling = 100000\n", "poll_ceiling must be 1 to 86399"},
      {"server = https://s\nhealth_timeout = 0\n", "health_timeout must be 1 to 3600"},
      {"server = https://s\ntarget_token = a\ngateway_token = b\n",
       "target_token and gateway_token both set: give one"},
      {"server = https://s\nclient_cert = c.pem\n", "client_cert and client_key go together"},
      {"server = https://s\npoll_floor = 600\npoll_ceiling = 60\n",
       "poll_floor must be at least 1 and at most poll_ceiling"},
  };
  // SCOPED_TRACE prints the input text next to any failure in this loop.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    agent::AgentConfig config;
    ASSERT_EQ(agent::parse_config(c.text, &config), "");
    EXPECT_EQ(agent::check_config(config), c.problem);
  }
  agent::AgentConfig lab;
  ASSERT_EQ(agent::parse_config("server = http://s\ninsecure_http = yes\n", &lab), "");
  EXPECT_EQ(agent::check_config(lab), "");
}

TEST(ConfigTest, TheStreamTimeoutOutlastsEveryPauseTheAgentAllows) {
  // update gives up after its stream timeout; the agent must decide first,
  // and update refuses more than a day.
  agent::AgentConfig longest;
  ASSERT_EQ(agent::parse_config("server = https://s\nnetwork_timeout = 600\n"
                                "request_deadline = 3600\nresume_budget = 36000\n",
                                &longest),
            "");
  ASSERT_EQ(agent::check_config(longest), "");
  // These are the largest values check_config allows: 600 + 3600 + 36000 = 40200 seconds. Even so,
  // the derived stream timeout stays within one day of 86400 seconds.
  EXPECT_LE(agent::stream_timeout(longest), 86400u);
  const agent::AgentConfig defaults;
  // With the defaults, the stream timeout must be strictly greater than the three waits added
  // together, so the agent decides before update does.
  EXPECT_GT(agent::stream_timeout(defaults),
            defaults.network_timeout_s + defaults.resume_budget_s + defaults.request_deadline_s);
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
  // pending_text writes an action and parse_pending reads it back. An optional result means the
  // text was accepted.
  const auto read = agent::parse_pending(agent::pending_text(action));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->id, "17");
  EXPECT_EQ(read->phase, agent::Phase::kRebooting);
  EXPECT_EQ(read->old_slot, "1");
  EXPECT_EQ(read->boot_id, "b1");
  EXPECT_EQ(read->version, "40.7.0.81");
  // A value with a line end stays a value.
  action.version = std::string("1\nboot_id=\nold_slot=9");
  const auto forged = agent::parse_pending(agent::pending_text(action));
  ASSERT_TRUE(forged);
  EXPECT_EQ(forged->version, "1\nboot_id=\nold_slot=9");
  // The line ends inside version do not start new keys, so old_slot and boot_id keep "1" and "b1".
  EXPECT_EQ(forged->old_slot, "1");
  EXPECT_EQ(forged->boot_id, "b1");
  // The only newline in the written text is the last character, so any line end inside a value
  // must be escaped.
  EXPECT_EQ(agent::pending_text(action).find('\n'), agent::pending_text(action).size() - 1);
  // Each of these is refused: a phase of "done", a missing id, an id with CR LF, a numeric id, a
  // bare array, empty text, and the key=value form.
  for (const char* other :
       {R"({"id": "17", "phase": "done"})", R"({"phase": "installing"})",
        R"({"id": "1\r\nX: y", "phase": "installing"})", R"({"id": 17, "phase": "installing"})",
        "[]", "", "id=17\nphase=installing\n"}) {
    // SCOPED_TRACE names the rejected text if one of these is accepted.
    SCOPED_TRACE(other);
    EXPECT_FALSE(agent::parse_pending(other));
  }
}

// finish() records an id together with its report body. After 100 calls, only kMaxFinished ids and
// kMaxUnsent reports remain, and the oldest entries are the ones dropped, so "1" is gone while
// "100" is still there.
TEST(LedgerTest, KeepsFinishedIdsAndUnsentReportsBounded) {
  agent::Ledger ledger;
  for (int id = 1; id <= 100; ++id) ledger.finish(std::to_string(id), "{}");
  EXPECT_EQ(ledger.finished.size(), agent::Ledger::kMaxFinished);
  EXPECT_EQ(ledger.unsent.size(), agent::Ledger::kMaxUnsent);
  EXPECT_TRUE(ledger.is_finished("100"));
  EXPECT_FALSE(ledger.is_finished("1"));
  // sent() takes the report for "100" out of unsent, so one fewer report survives the round trip
  // and "99" becomes the last.
  ledger.sent("100");
  const auto read = agent::parse_ledger(agent::ledger_text(ledger));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->finished, ledger.finished);
  ASSERT_EQ(read->unsent.size(), agent::Ledger::kMaxUnsent - 1);
  EXPECT_EQ(read->unsent.back().id, "99");
  // Whatever the file holds, only ids of digits come back.
  const auto odd = agent::parse_ledger(R"({"finished": ["7", "../x", 8, "1\n2"],
                                            "unsent": [{"id": "a", "body": "{}"}, 3]})");
  ASSERT_TRUE(odd);
  // Of the finished entries, only "7" is kept: "../x", the number 8 and "1\n2" are dropped. The
  // unsent id "a" is not digits and 3 is not an object, so unsent comes back empty.
  EXPECT_EQ(odd->finished, std::vector<std::string>{"7"});
  EXPECT_TRUE(odd->unsent.empty());
}

TEST(RunningSlotTest, IsTheRootFileSystemsSlot) {
  // The slot is the text after "ubi.mtd=fs" in the kernel command line, here "2". A trailing
  // newline does not change it.
  EXPECT_EQ(agent::running_slot("mem=148M console=ttyAMA0,115200 ubi.mtd=fs2 root=ubi0:rootfs\n"),
            "2");
  EXPECT_EQ(agent::running_slot("ubi.mtd=fs1"), "1");
  // With no ubi.mtd entry, for example when the root is mounted over NFS, the slot is empty.
  EXPECT_EQ(agent::running_slot("console=ttyAMA0 root=/dev/nfs"), "");
}

}  // namespace
