/*
 * Checks the path from the control software to the job form. job_page_url percent-encodes each job
 * field into a query on the local console, open_in_browser hands that address to the test desktop,
 * and open_current_job gathers the running job through four queries and opens its form. The
 * fixture runs open_current_job to completion against a fake control software with stdout and
 * stderr captured, then reads the one opened address back through console::read_job_query.
 */
#include "link/job_form.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "console/pages.h"
#include "net/run_time.h"
#include "store/store.h"
#include "support/fake_http.h"
#include "support/recording.h"
#include "support/temp_home.h"

namespace qor {
namespace {

using testing::FakeControlSoftware;

// Each text holds something a query must escape, a non-ASCII letter among them; jid is negative,
// qty is the largest uint64_t, and lot and user are empty.
const Job TRICKY_JOB{.jid = -42,
                     .job = "WO 1&2=3",
                     .part = "P+1 #7",
                     .qty = std::numeric_limits<std::uint64_t>::max(),
                     .start = "2021-05-14 09:20:00",
                     .stop = "2021-05-14 10:30:00",
                     .checksum = "50%",
                     .chip = "a/b?c",
                     .vendor = "STRASSE AG",
                     .part_type = "sensor; \"x\"",
                     .date = "21/05/14",
                     .lot = "",
                     .user = "",
                     .machine = "J\u00fcrgen's line"};

TEST(JobPageUrl, NamesTheConsoleAndEncodesEveryText) {
  // Spaces become %20 rather than '+', the apostrophe is escaped, ü goes out as its two UTF-8
  // bytes %C3%BC, and the empty lot and user still appear as 'lot=' and 'user=', so all fourteen
  // fields are named in a fixed order.
  EXPECT_EQ(job_page_url(TRICKY_JOB),
            "http://localhost:8000/job?jid=-42&job=WO%201%262%3D3&part=P%2B1%20%237"
            "&qty=18446744073709551615&start=2021-05-14%2009%3A20%3A00"
            "&stop=2021-05-14%2010%3A30%3A00&checksum=50%25&chip=a%2Fb%3Fc&vendor=STRASSE%20AG"
            "&part_type=sensor%3B%20%22x%22&date=21%2F05%2F14&lot=&user="
            "&machine=J%C3%BCrgen%27s%20line");
}

// What the form shows is what was gathered, whatever the values hold.
TEST(JobPageUrl, ReadsBackAsTheSameJobThroughTheJobForm) {
  const std::string url = job_page_url(TRICKY_JOB);
  const std::string prefix = "http://localhost:8000/job?";
  ASSERT_EQ(url.substr(0, prefix.size()), prefix);
  // Comparing against the whole job checks that every field comes back unchanged after encoding
  // and parsing, including the extreme jid and qty and the empty lot and user.
  auto read = console::read_job_query(url.substr(prefix.size()), Job{});
  ASSERT_TRUE(read.ok()) << read.message();
  EXPECT_EQ(*read, TRICKY_JOB);
}

TEST(OpenInBrowser, RefusesAnAddressWithANul) {
  testing::reset_desktop();
  // The explicit length 27 keeps the NUL and the trailing 'x' in the string; built from the
  // literal alone, it would end at the NUL.
  auto opened = open_in_browser(std::string("http://localhost:8000/job\0x", 27));
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.message(), "path contains NUL byte(s)");
  EXPECT_TRUE(testing::opened_urls().empty());
}

struct Outcome {
  Status status;
  std::string out;
  std::string err;
};

class OpenCurrentJobTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::reset_desktop();
    // Members are built before SetUp runs, so the tables and settings land in the temporary home
    // that 'home' provides.
    ASSERT_TRUE(create_tables().ok());
    // The printer and laser are never asked for; the settings only name the machine.
    ASSERT_TRUE(insert_settings("test", Settings{"127.0.0.1", 9, "127.0.0.1", 9, {}}).ok());
  }

  // Capture starts before the run and is read back only after run_to_completion returns, so
  // everything printed during the run ends up in the outcome.
  Outcome open(std::uint16_t port) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    Status status = net::run_to_completion([port] {
      return open_current_job({"127.0.0.1", port});
    });
    std::string out = ::testing::internal::GetCapturedStdout();
    std::string err = ::testing::internal::GetCapturedStderr();
    return {std::move(status), std::move(out), std::move(err)};
  }

  // The job that the fake control software's sample answers make, as the form reads it back.
  Job opened_job() {
    auto urls = testing::opened_urls();
    // Exactly one address must have been opened; on any other count an empty Job is returned, so
    // the field checks fail instead of indexing past the end.
    if (urls.size() != 1) {
      ADD_FAILURE() << urls.size() << " addresses opened";
      return {};
    }
    const std::string prefix = "http://localhost:8000/job?";
    EXPECT_EQ(urls[0].substr(0, prefix.size()), prefix);
    auto job = console::read_job_query(urls[0].substr(prefix.size()), Job{});
    EXPECT_TRUE(job.ok()) << job.message();
    return job.ok() ? *job : Job{};
  }

  testing::TempHome home;
  FakeControlSoftware control;
};

TEST_F(OpenCurrentJobTest, OpensTheFormOfTheGatheredJob) {
  auto run = open(control.port());
  ASSERT_TRUE(run.status.ok()) << run.status.message();
  EXPECT_EQ(control.targets(),
            (std::vector<std::string>{"/api/v3/json/query/machine_status",
                                      "/api/v3/json/query/statistics_job_info",
                                      "/api/v3/json/query/statistics_project_info",
                                      "/api/v3/json/query/statistics_session_info"}));
  const Job job = opened_job();
  EXPECT_EQ(job.jid, 42);
  EXPECT_EQ(job.job, "WO-1001");
  EXPECT_EQ(job.qty, 5990u);
  EXPECT_EQ(job.chip, "CHIP-9");
  EXPECT_EQ(job.vendor, "STRASSE AG");
  // The settings from SetUp name no machine, so this value comes from the fake's answers; the next
  // test shows a machine in the settings taking its place.
  EXPECT_EQ(job.machine, "line-7");
  EXPECT_EQ(job.lot, "");
  EXPECT_EQ(job.user, "");

  // The run's own line, then the dumps; the address itself is never printed.
  EXPECT_EQ(run.out.rfind("now running on a worker thread\n", 0), 0u) << run.out;
  for (const char* label :
       {"\nmachine_status: ", "\njob_info: ", "\nproject_info: ", "\nsession_info: "}) {
    EXPECT_NE(run.out.find(label), std::string::npos) << label;
  }
  EXPECT_EQ(run.out.find("localhost:8000"), std::string::npos);
  EXPECT_TRUE(run.err.empty()) << run.err;
  EXPECT_TRUE(testing::shown_messages().empty());
}

TEST_F(OpenCurrentJobTest, TakesTheMachineOfTheSettings) {
  ASSERT_TRUE(insert_settings("test", Settings{"127.0.0.1", 9, "127.0.0.1", 9, "press 3&4"}).ok());
  ASSERT_TRUE(open(control.port()).status.ok());
  EXPECT_EQ(opened_job().machine, "press 3&4");
}

TEST_F(OpenCurrentJobTest, ValuesWithAmpersandPlusAndBlankSurvive) {
  // The replaced answer puts '&', '+' and a space in the job name, and each must survive the
  // query.
  control.answer("statistics_job_info",
                 R"({"payload":{"rowid":7,"name":"A&B +C","qty":1,)"
                 R"("start_at":"2021-05-14 01:20:00","stop_at":"2021-05-14 01:20:00"}})");
  ASSERT_TRUE(open(control.port()).status.ok());
  EXPECT_EQ(opened_job().job, "A&B +C");
}

TEST_F(OpenCurrentJobTest, AControlSoftwareThatIsDownIsReportedWithItsTagAndOpensNothing) {
  // Nothing listens on this loopback port, so the connection is refused.
  auto run = open(testing::unused_loopback_port());
  ASSERT_FALSE(run.status.ok());
  EXPECT_NE(run.status.message().find("Connection refused"), std::string::npos)
      << run.status.message();
  // A connection failure is reported twice, once on stderr and once as a shown message, both
  // carrying the 'error(i4): ' tag.
  EXPECT_EQ(run.err, "error(i4): " + run.status.message() + "\n");
  EXPECT_EQ(testing::shown_messages(),
            std::vector<std::string>{"error(i4): " + run.status.message()});
  EXPECT_TRUE(testing::opened_urls().empty());
}

TEST_F(OpenCurrentJobTest, AGatheringErrorTravelsBackUnreported) {
  // An empty project_info payload fails the gathering. Unlike a refused connection, this error is
  // only returned: it is neither printed nor shown, and no form opens.
  control.answer("statistics_project_info", R"({"payload":{}})");
  auto run = open(control.port());
  ASSERT_FALSE(run.status.ok());
  EXPECT_EQ(run.status.message(), "no pinfo");
  EXPECT_TRUE(run.err.empty()) << run.err;
  EXPECT_TRUE(testing::shown_messages().empty());
  EXPECT_TRUE(testing::opened_urls().empty());
}

TEST_F(OpenCurrentJobTest, ABrowserThatCannotBeOpenedIsTheRunsError) {
  // The test desktop's failure text becomes the run's status unchanged, and nothing is printed on
  // stderr for it.
  testing::set_open_url_failure("no program for http:// addresses");
  auto run = open(control.port());
  ASSERT_FALSE(run.status.ok());
  EXPECT_EQ(run.status.message(), "no program for http:// addresses");
  EXPECT_TRUE(run.err.empty()) << run.err;
}

}  // namespace
}  // namespace qor
