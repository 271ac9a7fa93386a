// The page routes against a real store in a temporary data folder.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <regex>
#include <string>
#include <vector>

#include "console/build_time.h"
#include "console/http.h"
#include "console/label.h"
#include "console/pages.h"
#include "store/store.h"
#include "support/temp_home.h"

namespace qor::console {
namespace {

// Runs SQL straight on the store's database file, around the store, to corrupt or drop what it
// holds; a failed ASSERT leaves only this helper.
void exec_sql(const std::string& sql) {
  const auto path = db_path();
  ASSERT_TRUE(path.ok()) << path.message();
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path->string().c_str(), &db), SQLITE_OK);
  char* message = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message), SQLITE_OK)
      << sql << ": " << (message ? message : "");
  sqlite3_free(message);
  sqlite3_close(db);
}

// jid is 100 above n while the n-th insert gets row id n, so the listed numbers show the home page
// lists row ids.
Job numbered_job(std::int64_t n) {
  return Job{.jid = 100 + n,
             .job = "WO" + std::to_string(n),
             .part = "P",
             .qty = 5,
             .start = "s",
             .stop = "e",
             .checksum = "C",
             .chip = "X",
             .vendor = "V",
             .part_type = "T",
             .date = "d",
             .lot = "",
             .user = "",
             .machine = "M"};
}

// The query stays raw and still percent-encoded, as a request carries it.
Request get(std::string query = "") {
  Request request;
  request.method = "GET";
  request.query = std::move(query);
  return request;
}

// The row ids of a home page's job lines, in page order.
std::vector<std::int64_t> listed_ids(const std::string& page) {
  // Each job line opens with its row id in bold; '-?' lets a negative id match too.
  static const std::regex line("<p><b>(-?[0-9]+)</b>");
  std::vector<std::int64_t> ids;
  for (std::sregex_iterator it(page.begin(), page.end(), line), end; it != end; ++it) {
    ids.push_back(std::stoll((*it)[1]));
  }
  return ids;
}

std::vector<std::int64_t> descending(std::int64_t from, std::int64_t to) {
  std::vector<std::int64_t> ids;
  for (std::int64_t id = from; id >= to; --id) ids.push_back(id);
  return ids;
}

// The "next" link's target, or "" without one.
std::string next_link(const std::string& page) {
  // The link must end the page; the capture keeps the leading '/?'.
  static const std::regex next(", <a href=\"(/\\?max=-?[0-9]+)\">next</a>$");
  std::smatch match;
  return std::regex_search(page, match, next) ? match[1].str() : "";
}

TEST(JobGet, ShowsTheSampleJobWithoutAQuery) {
  const auto response = job_get(get());
  ASSERT_TRUE(response.ok()) << response.message();
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->content_type, "text/html; charset=utf-8");
  EXPECT_EQ(response->body, job_form_page(SAMPLE_JOB));
  EXPECT_NE(response->body.find("name=\"jid\" value=\"0\" readonly"), std::string::npos);
  EXPECT_NE(response->body.find("name=\"qty\" value=\"5990\">"), std::string::npos);
  EXPECT_NE(response->body.find("name=\"job\" value=\"WO119B0849\">"), std::string::npos);
}

TEST(JobGet, FillsTheFormFromTheQuery) {
  Job expected = SAMPLE_JOB;
  expected.jid = 42;
  expected.job = "a&b";
  expected.machine = "";
  // '+42' reads as 42 and '%26' decodes to '&'. An empty 'machine=' clears the sample's machine
  // instead of keeping it, and 'JOB' matches no field. Every other field stays the sample's.
  const auto response = job_get(get("jid=+42&job=a%26b&machine=&JOB=x"));
  ASSERT_TRUE(response.ok()) << response.message();
  EXPECT_EQ(response->body, job_form_page(expected));
  // The decoded '&' is escaped again for HTML inside the value attribute.
  EXPECT_NE(response->body.find("name=\"job\" value=\"a&amp;b\">"), std::string::npos);
}

TEST(JobGet, AnswersAnErrorForBytesThatAreNotUtf8) {
  // 0xC3 needs a continuation byte and 0x28 is not one; the valid pair below shows that a failed
  // request leaves nothing behind.
  EXPECT_FALSE(job_get(get("chip=%C3%28")).ok());
  // The next request is served as usual.
  EXPECT_TRUE(job_get(get("chip=%C3%A9")).ok());
}

// home_ is built before SetUp, so the tables go into its temporary data folder.
class PageRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    const Status made = create_tables();
    ASSERT_TRUE(made.ok()) << made.message();
  }

  void store_jobs(int count) {
    for (int n = 1; n <= count; ++n) {
      const auto id = insert_job("127.0.0.1", numbered_job(n));
      ASSERT_TRUE(id.ok()) << id.message();
    }
  }

  // Returns an empty body on failure, so the caller's comparisons fail instead of reading a
  // missing response.
  std::string home_body(const std::string& query) {
    const auto response = home(get(query));
    EXPECT_TRUE(response.ok()) << query << ": " << response.message();
    if (!response.ok()) return "";
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->content_type, "text/html; charset=utf-8");
    return response->body;
  }

  testing::TempHome home_;
};

// An empty store gets a default settings row under 'localhost' as row 1, and the page lists no
// jobs and has no next link.
TEST_F(PageRoutes, FirstHomeViewStoresAndShowsTheDefaults) {
  const std::string page = home_body("");
  const SettingsRow expected{.ip = "localhost", .settings = DEFAULT_SETTINGS};
  EXPECT_EQ(page, home_page(BUILD_TIME, 0, {}, expected));
  EXPECT_NE(page.find("&gt; <span>localhost</span>; Printer: <span>"), std::string::npos);
  EXPECT_NE(page.find("</span>:<span>9100</span>; Laser: <span>"), std::string::npos);
  EXPECT_NE(page.find("</span>:<span>4242</span>; <span>None</span>"), std::string::npos);
  EXPECT_TRUE(page.ends_with("<h1>jobs</h1><a href=\"/job\">New</a>, <a href=\"/\">Home</a>"));
  const auto stored = get_settings(1);
  ASSERT_TRUE(stored.ok()) << stored.message();
  EXPECT_EQ(stored->ip, "localhost");
  EXPECT_EQ(stored->settings, DEFAULT_SETTINGS);
  EXPECT_EQ(*max_settings_id(), 1);
}

TEST_F(PageRoutes, FirstSettingsViewStoresAndShowsTheDefaults) {
  const auto response = settings_get(get());
  ASSERT_TRUE(response.ok()) << response.message();
  EXPECT_EQ(response->content_type, "text/html; charset=utf-8");
  EXPECT_EQ(response->body, settings_page(DEFAULT_SETTINGS));
  EXPECT_NE(response->body.find("name=\"printer_port\" value=\"9100\">"), std::string::npos);
  EXPECT_NE(response->body.find("name=\"laser_port\" value=\"4242\">"), std::string::npos);
  EXPECT_NE(response->body.find("name=\"machine\" value=\"\">"), std::string::npos);
  EXPECT_EQ(*max_settings_id(), 1);
  EXPECT_EQ(get_settings(1)->ip, "localhost");
  // A second view stores nothing more.
  ASSERT_TRUE(settings_get(get()).ok());
  EXPECT_EQ(*max_settings_id(), 1);
}

// Pages show ten rows, newest first, and link to max minus ten. 25 shows 25..16 and links to 15,
// 15 links to 5, and 5 shows 5..1 with no link because 5 - 10 is not positive.
TEST_F(PageRoutes, PagesThroughTwentyFiveJobsTenAtATime) {
  store_jobs(25);
  std::string page = home_body("");
  EXPECT_EQ(listed_ids(page), descending(25, 16));
  EXPECT_EQ(next_link(page), "/?max=15");
  page = home_body("max=15");
  EXPECT_EQ(listed_ids(page), descending(15, 6));
  EXPECT_EQ(next_link(page), "/?max=5");
  page = home_body("max=5");
  EXPECT_EQ(listed_ids(page), descending(5, 1));
  EXPECT_EQ(next_link(page), "");
}

TEST_F(PageRoutes, ReadsMaxRawAndLetsTheLastItemDecide) {
  store_jobs(25);
  struct Case {
    std::string query;
    std::int64_t first;  // 0: no job line
    std::string next;
  };
  // max is read without percent decoding, so '%31%35' is unreadable, and the last max in the query
  // wins. An unreadable or empty value starts at the newest row, and the name must match exactly.
  // The link follows max, not the rows: max=30 lists 25..16 yet links to 20.
  const Case cases[] = {
      {"max=abc", 25, "/?max=15"},
      {"max=", 25, "/?max=15"},
      {"max=%31%35", 25, "/?max=15"},
      {"max=+12", 12, "/?max=2"},
      {"max=-3", 0, ""},
      {"max=20&max=abc", 25, "/?max=15"},
      {"max=abc&max=20", 20, "/?max=10"},
      {"MAX=12", 25, "/?max=15"},
      {"m%61x=12", 25, "/?max=15"},
      {"max=10", 10, ""},
      {"max=11", 11, "/?max=1"},
      {"max=30", 25, "/?max=20"},
  };
  for (const auto& c : cases) {
    const std::string page = home_body(c.query);
    const auto ids = listed_ids(page);
    if (c.first == 0) {
      EXPECT_TRUE(ids.empty()) << c.query;
    } else {
      // Ten rows from first down, never below row 1; for example, max=+12 lists 12..3.
      const std::int64_t last = std::max<std::int64_t>(1, c.first - 9);
      EXPECT_EQ(ids, descending(c.first, last)) << c.query;
    }
    EXPECT_EQ(next_link(page), c.next) << c.query;
  }
}

TEST_F(PageRoutes, AnUnreadableRowFailsOnlyThePagesThatListIt) {
  store_jobs(25);
  exec_sql("UPDATE jobs SET job = '{\"jid\":' WHERE id = 20");
  // Every page whose ten rows reach row 20 fails: the default, max=25 and max=29 all list 25..16,
  // and max=20 starts at it.
  for (const std::string query : {"", "max=25", "max=29", "max=20"}) {
    EXPECT_FALSE(home(get(query)).ok()) << query;
  }
  // max=19 stops at row 10 and max=11 at row 2, so neither reads row 20; max=-1 lists nothing.
  for (const std::string query : {"max=19", "max=15", "max=11", "max=5", "max=-1"}) {
    const auto response = home(get(query));
    EXPECT_TRUE(response.ok()) << query << ": " << response.message();
  }
  EXPECT_TRUE(settings_get(get()).ok());
  // The page that failed did not stop the next one.
  EXPECT_EQ(listed_ids(home_body("max=19")), descending(19, 10));
}

TEST_F(PageRoutes, AStoreWithoutTablesAnswersAnError) {
  // Without the jobs table the home page fails; without the settings table, the settings form and
  // a settings post fail too.
  exec_sql("DROP TABLE jobs");
  EXPECT_FALSE(home(get()).ok());
  exec_sql("DROP TABLE settings");
  EXPECT_FALSE(settings_get(get()).ok());
  const Settings settings{.printer_host = "p",
                          .printer_port = 1,
                          .laser_host = "l",
                          .laser_port = 2,
                          .machine = std::nullopt};
  EXPECT_FALSE(settings_post(get(), ClientIp{"127.0.0.1"}, settings).ok());
}

TEST_F(PageRoutes, StoresAPostedMachineAsSentExceptExactlyEmpty) {
  struct Case {
    std::optional<std::string> posted;
    std::optional<std::string> stored;
    std::string shown_on_home;
    std::string json;
  };
  // An exactly empty machine is stored as none, shown as 'None' and written as JSON null, the same
  // as no machine; a single space is kept as sent.
  const Case cases[] = {
      {"", std::nullopt, "<span>None</span>", "\"machine\":null"},
      {std::nullopt, std::nullopt, "<span>None</span>", "\"machine\":null"},
      {" ", " ", "<span> </span>", "\"machine\":\" \""},
      {"M-1", "M-1", "<span>M-1</span>", "\"machine\":\"M-1\""},
  };
  std::int64_t row = 0;
  for (const auto& c : cases) {
    const Settings posted{.printer_host = "127.0.0.1",
                          .printer_port = 9101,
                          .laser_host = "127.0.0.1",
                          .laser_port = 4243,
                          .machine = c.posted};
    const auto response = settings_post(get(), ClientIp{"10.1.2.3"}, posted);
    ASSERT_TRUE(response.ok()) << response.message();
    EXPECT_EQ(response->status, 303);
    EXPECT_EQ(response->location, "/");
    EXPECT_TRUE(response->body.empty());
    // Each post adds a settings row, so the highest id counts the posts, and the newest row, with
    // the poster's address, is current.
    ++row;
    const auto current = current_settings();
    ASSERT_TRUE(current.ok()) << current.message();
    EXPECT_EQ(current->ip, "10.1.2.3");
    EXPECT_EQ(current->settings.machine, c.stored);
    EXPECT_EQ(*max_settings_id(), row);
    EXPECT_NE(settings_to_json(current->settings).find(c.json), std::string::npos);
    const std::string page = home_body("");
    EXPECT_NE(page.find("&gt; <span>10.1.2.3</span>; Printer: <span>127.0.0.1</span>:<span>"
                        "9101</span>; Laser: <span>127.0.0.1</span>:<span>4243</span>; " +
                        c.shown_on_home),
              std::string::npos)
        << page;
    const std::string form = settings_get(get())->body;
    // A machine stored as none shows as an empty value in the form.
    EXPECT_NE(form.find("name=\"machine\" value=\"" + c.stored.value_or("") + "\">"),
              std::string::npos);
  }
}

TEST_F(PageRoutes, TheSecondOfTwoPostsIsCurrent) {
  const Settings first{.printer_host = "first",
                       .printer_port = 1,
                       .laser_host = "l1",
                       .laser_port = 2,
                       .machine = "m1"};
  const Settings second{.printer_host = "se\"cond",
                        .printer_port = 3,
                        .laser_host = "l2",
                        .laser_port = 4,
                        .machine = std::nullopt};
  ASSERT_TRUE(settings_post(get(), ClientIp{"::1"}, first).ok());
  ASSERT_TRUE(settings_post(get(), ClientIp{"192.168.0.9"}, second).ok());
  const auto current = current_settings();
  ASSERT_TRUE(current.ok());
  EXPECT_EQ(current->ip, "192.168.0.9");
  EXPECT_EQ(current->settings, second);
  // The first post stays in row 1; the quote in the second host comes back as &quot; in the form.
  EXPECT_EQ(get_settings(1)->settings, first);
  const std::string form = settings_get(get())->body;
  EXPECT_EQ(form, settings_page(second));
  EXPECT_NE(form.find("name=\"printer_host\" value=\"se&quot;cond\">"), std::string::npos);
}

}  // namespace
}  // namespace qor::console
