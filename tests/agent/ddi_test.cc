// The device API's messages as the fleet server sends them (the examples of
// its documentation) and as the camera answers.
#include "agent/ddi.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "agent/log.h"

namespace {

// One input for parse_sleep and what it must give: a number of seconds, or an empty optional where
// the text must be refused.
struct SleepCase {
  const char* case_name;
  const char* text;
  // Written in seconds. For example, "00:05:00" is 5 × 60 = 300 and "23:59:59" is 23 × 3600 + 59 ×
  // 60 + 59 = 86399.
  std::optional<uint32_t> seconds;
};

// GoogleTest finds this overload through the type's namespace, so a failing case prints as its
// name rather than as the bytes of the struct.
void PrintTo(const SleepCase& c, std::ostream* os) { *os << c.case_name; }

class SleepTest : public ::testing::TestWithParam<SleepCase> {};

TEST_P(SleepTest, ReadsHoursMinutesSeconds) {
  // Comparing the two optionals checks both kinds of case with one line: a refused text must come
  // back empty, and a read one must carry exactly the expected seconds.
  EXPECT_EQ(agent::parse_sleep(GetParam().text), GetParam().seconds);
}

// Each texts' accepted form has two digits per field. These are refused: a one-digit hour, a
// minute of 60, letters, and an empty text. The last argument makes each generated test's name end
// with case_name.
INSTANTIATE_TEST_SUITE_P(
    Texts, SleepTest,
    ::testing::Values(SleepCase{.case_name = "ServerDefault", .text = "00:05:00", .seconds = 300},
                      SleepCase{.case_name = "Minimum", .text = "00:00:30", .seconds = 30},
                      SleepCase{.case_name = "Maximum", .text = "23:59:59", .seconds = 86399},
                      SleepCase{.case_name = "ShortHours", .text = "0:05:00", .seconds = {}},
                      SleepCase{.case_name = "SixtyMinutes", .text = "00:60:00", .seconds = {}},
                      SleepCase{.case_name = "Letters", .text = "aa:bb:cc", .seconds = {}},
                      SleepCase{.case_name = "Empty", .text = "", .seconds = {}}),
    [](const auto& info) { return std::string(info.param.case_name); });

// A full poll answer. The sleep is turned into seconds, and the deploymentBase, configData and
// cancelAction hrefs are kept whole, query included. installedBase feeds none of the fields
// checked here.
TEST(PollTest, ReadsTheSleepAndEachLink) {
  std::string error;
  const auto poll = agent::parse_poll(
      R"({"config": {"polling": {"sleep": "00:05:00"}},
          "_links": {"deploymentBase": {"href": "https://s/DEFAULT/controller/v1/cam/deploymentBase/17?c=-2129030598"},
                     "configData": {"href": "https://s/DEFAULT/controller/v1/cam/configData"},
                     "cancelAction": {"href": "https://s/DEFAULT/controller/v1/cam/cancelAction/18"},
                     "installedBase": {"href": "https://s/ignored"}}})",
      &error);
  // ASSERT rather than EXPECT, so that an empty result is never dereferenced below; the error text
  // is streamed to show why parsing failed.
  ASSERT_TRUE(poll) << error;
  EXPECT_EQ(poll->sleep_s, 300u);
  EXPECT_EQ(poll->deployment_href,
            "https://s/DEFAULT/controller/v1/cam/deploymentBase/17?c=-2129030598");
  EXPECT_EQ(poll->config_data_href, "https://s/DEFAULT/controller/v1/cam/configData");
  EXPECT_EQ(poll->cancel_href, "https://s/DEFAULT/controller/v1/cam/cancelAction/18");
}

// Only the polling sleep is required: an answer without _links is read, and each missing link
// comes back as an empty string. A body that is not JSON, and a sleep that does not read, are
// refused with exactly these errors. The refused sleep is quoted inside the error.
TEST(PollTest, NothingToDoAndBrokenAnswers) {
  std::string error;
  const auto idle = agent::parse_poll(R"({"config": {"polling": {"sleep": "00:00:30"}}})", &error);
  ASSERT_TRUE(idle);
  EXPECT_EQ(idle->sleep_s, 30u);
  EXPECT_EQ(idle->deployment_href, "");
  EXPECT_FALSE(agent::parse_poll("<html>proxy error</html>", &error));
  EXPECT_EQ(error, "the poll's answer is not a JSON object");
  EXPECT_FALSE(agent::parse_poll(R"({"config": {"polling": {"sleep": "5 min"}}})", &error));
  EXPECT_EQ(error, "bad polling sleep \"5 min\"");
}

// Four bodies, each with one value of the wrong type: polling as a list, sleep as a number, config
// as a number, and a sleep string that ends in a newline. Each one must fail through the error
// path rather than throw out of parse_poll.
TEST(PollTest, ValuesOfTheWrongTypeAreRefusedNotThrown) {
  // Every lookup is type-checked: a wrong type is a refused answer.
  for (const char* body :
       {R"({"config": {"polling": ["x"]}})", R"({"config": {"polling": {"sleep": 5}}})",
        R"({"config": 7})", R"({"config": {"polling": {"sleep": "00:00:0\n"}}})"}) {
    SCOPED_TRACE(body);
    std::string error;
    EXPECT_FALSE(agent::parse_poll(body, &error));
    // Even when the refused value holds a newline, the error must not, so that it stays on one log
    // line.
    EXPECT_EQ(error.find('\n'), std::string::npos);
  }
  std::string error;
  // Links of the wrong shape do not refuse the poll: deploymentBase is a string, cancelAction's
  // href is a number, and configData is a list.
  const auto odd_links = agent::parse_poll(
      R"({"_links": {"deploymentBase": "x", "cancelAction": {"href": 5}, "configData": []}})",
      &error);
  ASSERT_TRUE(odd_links) << error;
  // Such links read as empty, which is the same "nothing to do" an idle poll gives.
  EXPECT_EQ(odd_links->deployment_href, "");
  EXPECT_EQ(odd_links->cancel_href, "");
}

// A complete deployment answer. The refusal test below changes one substring of it per case. Its
// SHA-256 is written in upper case, which lets the parser's case folding be checked.
constexpr char kDeployment[] = R"({"id": "17",
  "deployment": {"download": "forced", "update": "attempt", "maintenanceWindow": "unavailable",
    "chunks": [{"part": "os", "version": "40.7.0.81", "name": "camera firmware",
      "artifacts": [{"filename": "upfw-40.7.0.81.bin", "size": 27262976,
        "hashes": {"sha1": "x", "md5": "y",
                   "sha256": "D7A8FBB307D7809469CA9ABCB0082E4F8D5651E46D3CDB762D02D0BF37C9E592"},
        "_links": {"download": {"href": "https://s/a/upfw-40.7.0.81.bin"},
                   "download-http": {"href": "http://s/a/upfw-40.7.0.81.bin"}}}]}]},
  "actionHistory": {"status": "RUNNING", "messages": ["assigned"]}})";

// download "forced" and update "attempt" map onto Handling values. maintenanceWindow "unavailable"
// reads as a closed window. The version comes from the chunk, and the artifact's URLs come from
// its download and download-http links.
TEST(DeploymentTest, ReadsTheHandlingTheWindowAndTheArtifact) {
  std::string error;
  const auto deployment = agent::parse_deployment(kDeployment, &error);
  ASSERT_TRUE(deployment) << error;
  EXPECT_EQ(deployment->id, "17");
  EXPECT_EQ(deployment->version, "40.7.0.81");
  EXPECT_EQ(deployment->download, agent::Handling::kForced);
  EXPECT_EQ(deployment->update, agent::Handling::kAttempt);
  EXPECT_FALSE(deployment->window_open);
  ASSERT_EQ(deployment->artifacts.size(), 1u);
  const agent::Artifact& artifact = deployment->artifacts[0];
  EXPECT_EQ(artifact.filename, "upfw-40.7.0.81.bin");
  EXPECT_EQ(artifact.size, 27262976u);
  // Stored in lower case, although the answer writes the digest in upper case.
  EXPECT_EQ(artifact.sha256, "d7a8fbb307d7809469ca9abcb0082e4f8d5651e46d3cdb762d02d0bf37c9e592");
  EXPECT_EQ(artifact.https_url, "https://s/a/upfw-40.7.0.81.bin");
  EXPECT_EQ(artifact.http_url, "http://s/a/upfw-40.7.0.81.bin");
}

// Each case names the text to replace, its replacement, and the exact error expected. Several
// replacements keep the JSON valid by moving the original value under a new key. For example,
// "chunks": [ becomes "chunks": "x", "c": [, so the list still parses but no longer sits under
// chunks. The sha255 case likewise keeps the JSON valid but leaves no key named sha256. Ids must
// be digits only: a CR LF, a path, a negative number and a 20-digit string are all refused. A
// digest must have exactly 64 hex digits. The last case shows that a filename in an error is
// escaped, so its newline prints as \x0a.
TEST(DeploymentTest, RefusesWhatCannotBeInstalledSafely) {
  // Each change breaks one thing the installation relies on.
  const struct {
    const char* from;
    const char* to;
    const char* error;
  } cases[] = {
      {"\"sha256\": \"D7A8", "\"sha255\": \"D7A8", "artifact 'upfw-40.7.0.81.bin' has no SHA-256"},
      {"\"size\": 27262976", "\"size\": -1", "artifact 'upfw-40.7.0.81.bin' has no size"},
      {"\"update\": \"attempt\"", "\"update\": \"later\"",
       "the deployment's download or update is not skip, attempt or forced"},
      {"\"id\": \"17\"", "\"id\": null", "the deployment has no id of digits"},
      // Ids shape request paths and files: digits only.
      {"\"id\": \"17\"", "\"id\": \"17\\r\\nX-Evil: 1\"", "the deployment has no id of digits"},
      {"\"id\": \"17\"", "\"id\": \"../17\"", "the deployment has no id of digits"},
      {"\"id\": \"17\"", "\"id\": -17", "the deployment has no id of digits"},
      {"\"id\": \"17\"", "\"id\": \"12345678901234567890\"", "the deployment has no id of digits"},
      // A digest one digit too long or short is no SHA-256.
      {"592\"", "5920\"", "artifact 'upfw-40.7.0.81.bin' has no SHA-256"},
      {"592\"", "59\"", "artifact 'upfw-40.7.0.81.bin' has no SHA-256"},
      // Values of the wrong type are refusals, never an exception.
      {"\"hashes\": {\"sha1\": \"x\", \"md5\": \"y\",", "\"hashes\": [], \"x\": {\"a\": \"b\",",
       "artifact 'upfw-40.7.0.81.bin' has no SHA-256"},
      {"\"filename\": \"upfw-40.7.0.81.bin\"", "\"filename\": 7", "an artifact has no filename"},
      {"\"chunks\": [", "\"chunks\": \"x\", \"c\": [", "the deployment's chunks are not a list"},
      {"\"artifacts\": [", "\"artifacts\": 5, \"x\": [", "a chunk's artifacts are not a list"},
      {"\"deployment\": {", "\"deployment\": 3, \"y\": {",
       "the deployment has no \"deployment\" object"},
      {"\"maintenanceWindow\": \"unavailable\"", "\"maintenanceWindow\": []",
       "the deployment's maintenanceWindow is not available or unavailable"},
      {"\"size\": 27262976", "\"size\": \"27262976\"", "artifact 'upfw-40.7.0.81.bin' has no size"},
      {"\"filename\": \"upfw-40.7.0.81.bin\", \"size\": 27262976",
       "\"filename\": \"a\\nb\", \"size\": 1.5", "artifact 'a\\x0ab' has no size"},
  };
  // For each case: find `from`, replace its first occurrence with `to`, parse, and compare the
  // error word for word.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    std::string text = kDeployment;
    const auto at = text.find(c.from);
    // A `from` that is not found would silently test the unchanged text, which parses; asserting
    // here catches a mistyped case instead.
    ASSERT_NE(at, std::string::npos);
    text.replace(at, std::string(c.from).size(), c.to);
    std::string error;
    EXPECT_FALSE(agent::parse_deployment(text, &error));
    EXPECT_EQ(error, c.error);
  }
}

// parse_cancel reads the cancel action's own id and the stopId of the action it withdraws.
TEST(CancelTest, ReadsWhichActionToWithdraw) {
  std::string error;
  const auto cancel =
      agent::parse_cancel(R"({"id": "18", "cancelAction": {"stopId": "17"}})", &error);
  ASSERT_TRUE(cancel) << error;
  EXPECT_EQ(cancel->id, "18");
  EXPECT_EQ(cancel->stop_id, "17");
  // Each of these is refused: a missing cancelAction, cancelAction as a list, a stopId ending in
  // CR LF, an id that is an object, and a top level that is a string rather than an object.
  for (const char* other : {R"({"id": "18"})", R"({"id": "18", "cancelAction": ["17"]})",
                            R"({"id": "18", "cancelAction": {"stopId": "17\r\n"}})",
                            R"({"id": {}, "cancelAction": {"stopId": "17"}})", R"("18")"}) {
    SCOPED_TRACE(other);
    EXPECT_FALSE(agent::parse_cancel(other, &error));
  }
  // Numeric ids are accepted and read back as digit strings.
  const auto numbers = agent::parse_cancel(R"({"id": 18, "cancelAction": {"stopId": 17}})", &error);
  ASSERT_TRUE(numbers) << error;
  EXPECT_EQ(numbers->stop_id, "17");
}

// feedback_json writes keys in sorted order: details, execution, result; and inside result,
// finished before progress, cnt before of. finished is written as "none" where the test sets none.
TEST(FeedbackTest, WritesTheApisStatusObject) {
  agent::Feedback proceeding;
  proceeding.execution = "proceeding";
  proceeding.details = {"writing fs2: 42 %"};
  proceeding.progress_cnt = 42;
  proceeding.progress_of = 100;
  EXPECT_EQ(agent::feedback_json(proceeding),
            R"({"status":{"details":["writing fs2: 42 %"],"execution":"proceeding",)"
            R"("result":{"finished":"none","progress":{"cnt":42,"of":100}}}})");
  // With no progress set, no progress object is written.
  agent::Feedback closed;
  closed.execution = "closed";
  closed.finished = "failure";
  closed.details = {"bad \xff byte"};
  // The byte 0xFF is not valid UTF-8, so it is written as U+FFFD, whose UTF-8 bytes are EF BF BD;
  // the JSON stays valid.
  EXPECT_EQ(agent::feedback_json(closed),
            "{\"status\":{\"details\":[\"bad \xef\xbf\xbd byte\"],\"execution\":\"closed\","
            "\"result\":{\"finished\":\"failure\"}}}");
}

// update's exit status goes as the status's code; a consent answer is its
// own small object.
TEST(ConsentAndCodeTest, WritesTheApisWords) {
  // Once set, code is written in the status object, before execution in key order; without it, as
  // above, the key is absent.
  agent::Feedback failed;
  failed.execution = "closed";
  failed.finished = "failure";
  failed.code = 235;
  EXPECT_EQ(agent::feedback_json(failed),
            R"({"status":{"code":235,"execution":"closed","result":{"finished":"failure"}}})");
  // With no details, confirmation_json leaves out the details key altogether.
  EXPECT_EQ(agent::confirmation_json(true, {}), R"({"confirmation":"confirmed"})");
  EXPECT_EQ(agent::confirmation_json(false, {"waits"}),
            R"({"confirmation":"denied","details":["waits"]})");
  std::string error;
  // parse_confirmation takes the action's id and, for the reports, the version of the first chunk.
  const auto request = agent::parse_confirmation(
      R"({"id": "17", "confirmation": {"download": "forced", "update": "forced",
          "chunks": [{"part": "os", "version": "40.7.0.81", "artifacts": []}]}})",
      &error);
  ASSERT_TRUE(request) << error;
  EXPECT_EQ(request->id, "17");
  EXPECT_EQ(request->version, "40.7.0.81");
  // These are refused: an id holding a slash and dots, no id at all, and a top level that is a
  // list.
  for (const char* other : {R"({"id": "17/../x"})", R"({"confirmation": {}})", "[]"}) {
    SCOPED_TRACE(other);
    EXPECT_FALSE(agent::parse_confirmation(other, &error));
  }
  // The version is for the reports only: a chunk of another type is no reason to refuse.
  const auto odd =
      agent::parse_confirmation(R"({"id": 17, "confirmation": {"chunks": [7]}})", &error);
  ASSERT_TRUE(odd) << error;
  EXPECT_EQ(odd->version, "");
}

// The attributes sit under "data" in sorted key order, so slot follows fs1_version; "mode":"merge"
// follows "data".
TEST(ConfigDataTest, MergesTheAttributes) {
  EXPECT_EQ(agent::config_data_json({{"slot", "1"}, {"fs1_version", "40.7.0.80"}}),
            R"({"data":{"fs1_version":"40.7.0.80","slot":"1"},"mode":"merge"})");
}

// action_id_of returns the last path segment with any query cut off.
TEST(ActionIdTest, IsTheLastPathPartBeforeTheQuery) {
  EXPECT_EQ(agent::action_id_of("https://s/t/controller/v1/c/deploymentBase/17?c=-2129030598"),
            "17");
  EXPECT_EQ(agent::action_id_of("https://s/t/controller/v1/c/cancelAction/18"), "18");
  // A last segment that is not all digits, here a percent-encoded CR LF, gives an empty id.
  EXPECT_EQ(agent::action_id_of("https://s/t/controller/v1/c/deploymentBase/1%0d%0a"), "");
}

// printable writes a newline as \x0a and a backslash as \x5c. A server's text therefore cannot
// start a new log line, and an escape already in it cannot pass for one of printable's own.
TEST(PrintableTest, ServerTextCannotForgeALogLine) {
  EXPECT_EQ(agent::printable("a.bin\nupdate-agent: action 9: success\\"),
            "a.bin\\x0aupdate-agent: action 9: success\\x5c");
  // Valid UTF-8, here é as C3 A9, passes through unchanged.
  EXPECT_EQ(agent::printable("fs2 \xc3\xa9"), "fs2 \xc3\xa9");
}

}  // namespace
