/*
 * Tests gather_job, which asks a fake control software for four answers over HTTP and builds a Job
 * from members inside their payloads. Each test starts from fresh desktop state and tables,
 * answers every query with a sample, and may alter one member through a JSON pointer. It then runs
 * one gathering and checks four things: the Job or its error text, the captured stdout and stderr,
 * the request targets, and any shown messages or stored settings. The contact_end and print
 * variants differ in what they dump, how they fill vendor and machine, and whether they read or
 * store settings.
 */
#include "link/gather.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>

#include "store/store.h"
#include "support/fake_http.h"
#include "support/recording.h"
#include "support/run_time.h"
#include "support/temp_home.h"
#include "support/time_zone.h"

namespace qor {
namespace {

using nlohmann::json;
using testing::FakeControlSoftware;
using testing::FakeReply;

// Holds one gathering's result together with everything it printed to stdout and stderr.
struct Captured {
  Result<Job> job;
  std::string out;
  std::string err;
};

// Capture has to begin before the run and is read back once it returns, so each dump and report
// made during gather_job lands in out or err.
Captured gather_at(GatherVariant variant, MachineAddress address) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  auto job = testing::run_with_client(
      [&](HttpClient& client) { return gather_job(client, variant, address); });
  std::string out = ::testing::internal::GetCapturedStdout();
  std::string err = ::testing::internal::GetCapturedStderr();
  return {std::move(job), std::move(out), std::move(err)};
}

// Fixture with a fake control software on a loopback port, a temporary home and the zone fixed to
// UTC0.
class GatherTest : public ::testing::Test {
 protected:
  // Starting from a reset desktop and new tables is what lets tests expect max_settings_id to be 0
  // when nothing was stored and 1 after one store.
  void SetUp() override {
    testing::reset_desktop();
    ASSERT_TRUE(create_tables().ok());
  }

  // The gathering reaches the fake through this loopback address and the fake's own port.
  MachineAddress machine() const { return {"127.0.0.1", control.port()}; }

  Captured gather(GatherVariant variant) { return gather_at(variant, machine()); }

  // Replaces the member at the pointer in one sample answer, or removes it.
  void change(std::string_view query, const char* pointer, std::optional<std::string> value) {
    // Each call starts again from the untouched sample, so repeated calls on one query do not add
    // up. Only the last call on a query decides its answer.
    json answer = json::parse(sample(query));
    if (value) {
      // Assigning through the pointer replaces the member, or creates it when it is absent.
      answer[json::json_pointer(pointer)] = json::parse(*value);
    } else {
      json::json_pointer at(pointer);
      // Removal erases the pointer's last token from its parent object, e.g. "/payload/host"
      // erases "host" from "/payload".
      answer[at.parent_pointer()].erase(at.back());
    }
    // The changed document becomes the fake's answer to that query, replacing the sample.
    control.answer(query, answer.dump());
  }

  // Any query other than the three named gets the session sample.
  static std::string_view sample(std::string_view query) {
    if (query == "machine_status") return testing::SAMPLE_MACHINE_STATUS;
    if (query == "statistics_job_info") return testing::SAMPLE_JOB_INFO;
    if (query == "statistics_project_info") return testing::SAMPLE_PROJECT_INFO;
    return testing::SAMPLE_SESSION_INFO;
  }

  // Formats the current UTC day as two-digit year/month/day, e.g. 2021-05-14 gives "21/05/14". The
  // fixture's UTC0 zone keeps the expected Job's date on this same day.
  static std::string today_utc() {
    auto days = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now());
    std::chrono::year_month_day ymd{days};
    char text[16];
    std::snprintf(text, sizeof text, "%02d/%02u/%02u", static_cast<int>(ymd.year()) % 100,
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
    return text;
  }

  testing::TempHome home;
  testing::TimeZone zone{"UTC0"};
  FakeControlSoftware control;
};

// A leading "\n" lets the first line match, and the trailing "\n" demands a whole line. For
// example, "a\nd1\n" matches "d1", while "xd1\n" and an unterminated "d1" do not.
bool has_line(const std::string& out, std::string_view line) {
  std::string lines = "\n" + out;
  return lines.find("\n" + std::string(line) + "\n") != std::string::npos;
}

// The contact_end variant sends all four queries in order. It prints only the session answer,
// first as raw bytes and then as a dump, and then a "d1" line.
TEST_F(GatherTest, ContactEndVariantBuildsTheJobAndDumpsOnlyTheFourthAnswer) {
  auto got = gather(GatherVariant::contact_end);
  ASSERT_TRUE(got.job.ok()) << got.job.message();
  // Every value comes from the samples except the date, which is today's date, and the two empty
  // fields. The machine "line-7" comes from the machine_status host.
  Job expected{42,
               "WO-1001",
               "P-77",
               5990,
               "2021-05-14 01:20:00",
               "2021-05-14 02:30:00",
               "C0FFEE",
               "CHIP-9",
               "Stra\xc3\x9f"
               "e ag",
               "sensor",
               today_utc(),
               "",
               "",
               "line-7"};
  EXPECT_EQ(*got.job, expected);
  EXPECT_EQ(control.targets(),
            (std::vector<std::string>{"/api/v3/json/query/machine_status",
                                      "/api/v3/json/query/statistics_job_info",
                                      "/api/v3/json/query/statistics_project_info",
                                      "/api/v3/json/query/statistics_session_info"}));
  EXPECT_EQ(got.out.find("machine_status: "), std::string::npos);
  EXPECT_EQ(got.out.find("job_info: "), std::string::npos);
  // The raw session body is printed as a b"..." line with its quotes escaped.
  auto raw = got.out.find("b\"{\\\"payload\\\":{\\\"session\\\":3}}\"\n");
  auto dump = got.out.find("session_info: {");
  auto d1 = got.out.find("d1\n");
  ASSERT_NE(raw, std::string::npos) << got.out;
  ASSERT_NE(dump, std::string::npos) << got.out;
  // The order is raw body, then the session dump, then "d1".
  EXPECT_LT(raw, dump);
  EXPECT_LT(dump, d1);
  EXPECT_TRUE(got.err.empty()) << got.err;
  // A successful gathering shows the user nothing.
  EXPECT_TRUE(testing::shown_messages().empty());
}

// The print variant upper-cases the vendor and dumps all four answers. It also stores the default
// settings row, which gets id 1.
TEST_F(GatherTest, PrintVariantUpperCasesTheVendorDumpsEveryAnswerAndStoresDefaults) {
  auto got = gather(GatherVariant::print);
  ASSERT_TRUE(got.job.ok()) << got.job.message();
  EXPECT_EQ(got.job->vendor, "STRASSE AG");
  EXPECT_EQ(got.job->machine, "line-7");
  for (const char* label :
       {"machine_status: {", "job_info: {", "project_info: {", "session_info: {"}) {
    EXPECT_NE(got.out.find(label), std::string::npos) << label;
  }
  // Whole-line matching keeps a "d1" inside some dumped text from counting.
  EXPECT_FALSE(has_line(got.out, "d1"));
  auto stored = max_settings_id();
  ASSERT_TRUE(stored.ok()) << stored.message();
  EXPECT_EQ(*stored, 1);
}

// A machine in the settings stands in for the host, so an empty machine_status payload is still
// enough.
TEST_F(GatherTest, PrintVariantTakesTheSettingsMachineAndNeedsNoHost) {
  ASSERT_TRUE(insert_settings("test", Settings{"127.0.0.1", 1, "127.0.0.1", 2, "press-3"}).ok());
  control.answer("machine_status", R"({"payload":{}})");
  auto got = gather(GatherVariant::print);
  ASSERT_TRUE(got.job.ok()) << got.job.message();
  EXPECT_EQ(got.job->machine, "press-3");
}

// With no settings row, the machine must come from the host and its absence fails the gathering.
TEST_F(GatherTest, PrintVariantWithoutASettingsMachineNeedsTheHost) {
  change("machine_status", "/payload/host", std::nullopt);
  auto got = gather(GatherVariant::print);
  ASSERT_FALSE(got.job.ok());
  EXPECT_EQ(got.job.message(), "no host");
}

// The quantity is either a bare number or an object holding "qty". A negative value keeps its
// bits, so -1 becomes 2^64-1, and 2^63-1 passes through unchanged.
TEST_F(GatherTest, QuantityTakesItsBitsUnchanged) {
  struct Case {
    const char* qty;
    std::uint64_t expected;
  } cases[] = {
      {"5990", 5990},
      {R"({"qty":5990})", 5990},
      {"-1", 18446744073709551615u},
      {"9223372036854775807", 9223372036854775807u},
  };
  for (const auto& c : cases) {
    change("statistics_job_info", "/payload/qty", c.qty);
    auto got = gather(GatherVariant::contact_end);
    ASSERT_TRUE(got.job.ok()) << c.qty << ": " << got.job.message();
    EXPECT_EQ(got.job->qty, c.expected) << c.qty;
  }
}

// The HTTP status is not checked: a 500 answer whose body is valid JSON is read like a 200.
TEST_F(GatherTest, AnAnswerWithAnErrorStatusIsUsedLikeAnyOther) {
  control.answer("statistics_session_info", FakeReply{500, R"({"error":"busy"})"});
  auto got = gather(GatherVariant::contact_end);
  EXPECT_TRUE(got.job.ok()) << got.job.message();
}

// One parameter per failure: which answer to alter, how, the expected text, and whether the "d1"
// line appears before the failure.
struct FailureCase {
  const char* query;
  const char* pointer;               // "" replaces the whole answer
  std::optional<std::string> value;  // nullopt removes the member
  const char* message;
  // Payload and pinfo failures come before "d1", and failures from rowid onwards come after it.
  bool d1;
};

class GatherFailureTest : public GatherTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(GatherFailureTest, EndsWithItsTextAndReportsNothing) {
  const auto& c = GetParam();
  // An empty pointer sends value verbatim as the whole answer, so value must be set in that case.
  if (*c.pointer == '\0') {
    control.answer(c.query, *c.value);
  } else {
    change(c.query, c.pointer, c.value);
  }
  auto got = gather(GatherVariant::contact_end);
  ASSERT_FALSE(got.job.ok());
  EXPECT_EQ(got.job.message(), c.message);
  EXPECT_EQ(has_line(got.out, "d1"), c.d1) << got.out;
  EXPECT_TRUE(got.err.empty()) << got.err;
  EXPECT_TRUE(testing::shown_messages().empty());
}

// "{}" for qty reads as an absent qty, while a string or a fractional inner qty is invalid. Badly
// formed start_at strings carry the date parser's own texts.
const FailureCase FAILURES[] = {
    {"machine_status", "", "[1,2]", "no payload", false},
    {"machine_status", "/payload", R"("up")", "invalid payload", false},
    {"statistics_project_info", "/payload", std::nullopt, "no payload", false},
    {"statistics_job_info", "/payload", "[]", "invalid payload", false},
    {"statistics_project_info", "/payload/pinfo", std::nullopt, "no pinfo", false},
    {"statistics_project_info", "/payload/pinfo", "7", "invalid pinfo", false},
    {"statistics_job_info", "/payload/rowid", std::nullopt, "no rowid", true},
    {"statistics_job_info", "/payload/rowid", "42.0", "invalid rowid", true},
    {"statistics_job_info", "/payload/rowid", R"("42")", "invalid rowid", true},
    {"statistics_job_info", "/payload/rowid", "9223372036854775808", "invalid rowid", true},
    {"statistics_job_info", "/payload/name", std::nullopt, "no job", true},
    {"statistics_job_info", "/payload/name", "1001", "invalid job", true},
    {"statistics_project_info", "/payload/pinfo/project_barcode", std::nullopt,
     "no project_barcode", true},
    {"statistics_project_info", "/payload/pinfo/project_barcode", "[]", "invalid project_barcode",
     true},
    {"statistics_job_info", "/payload/qty", std::nullopt, "no qty", true},
    {"statistics_job_info", "/payload/qty", "{}", "no qty", true},
    {"statistics_job_info", "/payload/qty", R"("5990")", "invalid qty", true},
    {"statistics_job_info", "/payload/qty", R"({"qty":1e3})", "invalid qty", true},
    {"statistics_job_info", "/payload/start_at", std::nullopt, "no start_at", true},
    {"statistics_job_info", "/payload/start_at", "20210514", "invalid start_at", true},
    {"statistics_job_info", "/payload/start_at", R"("2021-05-14T01:20:00")",
     "input contains invalid characters", true},
    {"statistics_job_info", "/payload/start_at", R"("20210514")", "premature end of input", true},
    {"statistics_job_info", "/payload/stop_at", std::nullopt, "no stop_at", true},
    {"statistics_job_info", "/payload/stop_at", "{}", "invalid stop_at", true},
    {"statistics_project_info", "/payload/pinfo/checksum", std::nullopt, "no checksum", true},
    {"statistics_project_info", "/payload/pinfo/checksum", "null", "invalid checksum", true},
    {"statistics_project_info", "/payload/pinfo/barcode", std::nullopt, "no barcode", true},
    {"statistics_project_info", "/payload/pinfo/barcode", "9", "invalid barcode", true},
    {"statistics_project_info", "/payload/pinfo/vendor", std::nullopt, "no vendor", true},
    {"statistics_project_info", "/payload/pinfo/vendor", "false", "invalid vendor", true},
    {"statistics_project_info", "/payload/pinfo/device", std::nullopt, "no device", true},
    {"statistics_project_info", "/payload/pinfo/device", "true", "invalid device", true},
    {"machine_status", "/payload/host", std::nullopt, "no host", true},
    {"machine_status", "/payload/host", "7", "invalid host", true},
};

INSTANTIATE_TEST_SUITE_P(Answers, GatherFailureTest, ::testing::ValuesIn(FAILURES));

// For each index, every fault from that index on is applied at once. Getting that index's text
// back shows that no later check runs first.
TEST_F(GatherTest, ChecksTheMembersInTheirFixedOrder) {
  struct Fault {
    const char* query;
    const char* pointer;
    std::optional<std::string> value;  // nullopt removes the member
    const char* message;
  };
  // Every fault from the first one on is there at once; the first one's text wins.
  const Fault order[] = {
      {"machine_status", "/payload", "7", "invalid payload"},
      {"statistics_project_info", "/payload", std::nullopt, "no payload"},
      {"statistics_job_info", "/payload", "[]", "invalid payload"},
      {"statistics_project_info", "/payload/pinfo", std::nullopt, "no pinfo"},
      {"statistics_job_info", "/payload/rowid", std::nullopt, "no rowid"},
      {"statistics_job_info", "/payload/name", std::nullopt, "no job"},
      {"statistics_project_info", "/payload/pinfo/project_barcode", std::nullopt,
       "no project_barcode"},
      {"statistics_job_info", "/payload/qty", std::nullopt, "no qty"},
      {"statistics_job_info", "/payload/start_at", std::nullopt, "no start_at"},
      {"statistics_job_info", "/payload/stop_at", std::nullopt, "no stop_at"},
      {"statistics_project_info", "/payload/pinfo/checksum", std::nullopt, "no checksum"},
      {"statistics_project_info", "/payload/pinfo/barcode", std::nullopt, "no barcode"},
      {"statistics_project_info", "/payload/pinfo/vendor", std::nullopt, "no vendor"},
      {"statistics_project_info", "/payload/pinfo/device", std::nullopt, "no device"},
      {"machine_status", "/payload/host", std::nullopt, "no host"},
  };
  for (std::size_t first = 0; first < std::size(order); ++first) {
    std::map<std::string_view, json> answers;
    // All answers start from the samples each round, so only this round's faults are in place.
    for (std::string_view query : MACHINE_QUERIES) answers[query] = json::parse(sample(query));
    // Later faults first, so that a removed holder does not hide the members inside it.
    for (std::size_t i = std::size(order); i-- > first;) {
      json& answer = answers[order[i].query];
      json::json_pointer at(order[i].pointer);
      // A fault is applied only when its holder exists and is an object, since assigning into or
      // erasing from anything else would not mean the same fault.
      if (!answer.contains(at.parent_pointer()) || !answer[at.parent_pointer()].is_object()) {
        continue;
      }
      if (order[i].value) {
        answer[at] = json::parse(*order[i].value);
      } else {
        answer[at.parent_pointer()].erase(at.back());
      }
    }
    // All four answers are replaced, including those this round leaves unchanged.
    for (const auto& [query, answer] : answers) control.answer(query, answer.dump());
    auto got = gather(GatherVariant::contact_end);
    ASSERT_FALSE(got.job.ok()) << order[first].message;
    EXPECT_EQ(got.job.message(), order[first].message);
  }
}

// A 404 with a non-JSON body ends the gathering with the JSON parse error. The later three queries
// are never sent, and nothing is shown to the user.
TEST_F(GatherTest, AnAnswerThatIsNotJsonEndsTheGatheringAndNoLaterQueryIsSent) {
  control.answer("machine_status", FakeReply{404, "not found"});
  auto got = gather(GatherVariant::contact_end);
  ASSERT_FALSE(got.job.ok());
  EXPECT_NE(got.job.message().find("parse error at line 1, column 2"), std::string::npos)
      << got.job.message();
  EXPECT_EQ(control.targets().size(), 1u);
  EXPECT_TRUE(testing::shown_messages().empty());
}

// The session answer does not feed the Job, yet an empty body still fails parsing, and it fails
// before "d1" is printed.
TEST_F(GatherTest, AnUnusedSessionAnswerMustStillBeJson) {
  control.answer("statistics_session_info", "");
  auto got = gather(GatherVariant::contact_end);
  ASSERT_FALSE(got.job.ok());
  EXPECT_NE(got.job.message().find("parse error"), std::string::npos) << got.job.message();
  EXPECT_FALSE(has_line(got.out, "d1"));
}

// The third FakeReply argument cuts the body short. The read error returns as the result but is
// neither printed to stderr nor shown.
TEST_F(GatherTest, ABodyThatBreaksOffEndsTheGatheringWithoutAReport) {
  control.answer("statistics_job_info", FakeReply{200, R"({"payload":)", true});
  auto got = gather(GatherVariant::print);
  ASSERT_FALSE(got.job.ok());
  EXPECT_NE(got.job.message().find("broke off"), std::string::npos) << got.job.message();
  EXPECT_TRUE(got.err.empty()) << got.err;
  EXPECT_TRUE(testing::shown_messages().empty());
}

// Unlike print, contact_end takes the machine only from the host, even when a settings row names
// one.
TEST_F(GatherTest, AContactEndIgnoresTheSettingsMachine) {
  ASSERT_TRUE(insert_settings("test", Settings{"127.0.0.1", 1, "127.0.0.1", 2, "press-3"}).ok());
  change("machine_status", "/payload/host", std::nullopt);
  auto got = gather(GatherVariant::contact_end);
  ASSERT_FALSE(got.job.ok());
  EXPECT_EQ(got.job.message(), "no host");
}

// Both pinfo and rowid are missing, and "no pinfo" wins. Nothing is stored, so the print variant
// reads or creates settings only after the pinfo check passes.
TEST_F(GatherTest, PrintVariantWithoutPinfoReadsNoSettings) {
  change("statistics_project_info", "/payload/pinfo", std::nullopt);
  change("statistics_job_info", "/payload/rowid", std::nullopt);
  auto got = gather(GatherVariant::print);
  ASSERT_FALSE(got.job.ok());
  EXPECT_EQ(got.job.message(), "no pinfo");
  auto stored = max_settings_id();
  ASSERT_TRUE(stored.ok()) << stored.message();
  EXPECT_EQ(*stored, 0);
}

// With nothing listening, the connection error is written once to stderr and shown once, each time
// prefixed with the tag of the variant's first query. No settings are stored.
TEST(GatherNotListening, ReportsOnceWithTheFirstQuerysTagAndStoresNothing) {
  struct Case {
    GatherVariant variant;
    const char* tag;
  } cases[] = {{GatherVariant::print, "error(i4): "}, {GatherVariant::contact_end, "error(i0): "}};
  for (const auto& c : cases) {
    // This test has no fixture, so each case sets up its own home, desktop state and tables.
    testing::TempHome home;
    testing::reset_desktop();
    ASSERT_TRUE(create_tables().ok());
    MachineAddress nobody{"127.0.0.1", testing::unused_loopback_port()};
    auto got = gather_at(c.variant, nobody);
    ASSERT_FALSE(got.job.ok());
    EXPECT_NE(got.job.message().find("Connection refused"), std::string::npos) << got.job.message();
    std::string line = c.tag + got.job.message();
    EXPECT_EQ(got.err, line + "\n");
    EXPECT_EQ(testing::shown_messages(), std::vector<std::string>{line});
    auto stored = max_settings_id();
    ASSERT_TRUE(stored.ok()) << stored.message();
    EXPECT_EQ(*stored, 0);
  }
}

}  // namespace
}  // namespace qor
