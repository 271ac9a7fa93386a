// The console's pages as an operator's browser meets them in the real program.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <regex>
#include <string>

#include "console/label.h"
#include "console/pages.h"
#include "harness.h"
#include "records/records.h"

namespace qor::system_test {
namespace {

// Records a failure when no answer came but still returns an empty answer with status 0, so the
// test goes on and its later checks report details.
HttpAnswer get(const std::string& target) {
  auto answer = http_get(target);
  EXPECT_TRUE(answer.has_value()) << target;
  return answer.value_or(HttpAnswer{});
}

// Works like get, for a post of the settings form.
HttpAnswer post_settings(const std::string& body) {
  auto answer = http_post_form("/settings", body);
  EXPECT_TRUE(answer.has_value()) << body;
  return answer.value_or(HttpAnswer{});
}

// A job as a submission would have stored it, written beside the running program.
void store_job(const Sandbox& sandbox, const Job& job) {
  // Writes through a second connection while the program has the file open. The busy timeout waits
  // up to 5000 ms for the program's lock, SQLITE_TRANSIENT makes SQLite copy the JSON before the
  // string goes away, and the ip column is always '::1'.
  sqlite3* db = nullptr;
  const std::string file = (sandbox.data() / "jobs.db").string();
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  sqlite3_busy_timeout(db, 5000);
  sqlite3_stmt* statement = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "INSERT INTO jobs (ip, job) VALUES ('::1', ?)", -1, &statement,
                               nullptr),
            SQLITE_OK);
  const std::string json = job_to_json(job);
  sqlite3_bind_text(statement, 1, json.c_str(), static_cast<int>(json.size()), SQLITE_TRANSIENT);
  EXPECT_EQ(sqlite3_step(statement), SQLITE_DONE);
  sqlite3_finalize(statement);
  sqlite3_close(db);
}

// The first print link of a page, as the browser reads it back from the attribute.
std::string print_link(const std::string& page) {
  // Captures the href of the first link whose text is print and whose target starts with job?.
  static const std::regex link("<a href=\"(job\\?[^\"]*)\">print</a>");
  std::smatch match;
  if (!std::regex_search(page, match, link)) return "";
  // Only &amp; is turned back into &; any other entity stays as written.
  return std::regex_replace(match[1].str(), std::regex("&amp;"), "&");
}

// The first post sets laser_host to a%22b, which decodes to a"b and must come back escaped as
// a&quot;b, while an empty machine shows as None.
TEST(Pages, AFirstVisitShowsTheDefaultsAndTheSettingsFormChangesThem) {
  Sandbox sandbox;
  Program program(sandbox);
  ASSERT_TRUE(wait_for_port(8000)) << program.transcript();

  HttpAnswer home = get("/");
  EXPECT_EQ(home.status, 200);
  EXPECT_EQ(home.headers["content-type"], "text/html; charset=utf-8");
  EXPECT_TRUE(std::regex_search(
      home.body,
      std::regex("<div>built at: [0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{9}"
                 "[+-][0-9]{2}:[0-9]{2}</div>")))
      << home.body;
  // With no settings stored yet, the page shows localhost and port 4242.
  EXPECT_NE(home.body.find("&gt; <span>localhost</span>; Printer: <span>"), std::string::npos);
  EXPECT_NE(home.body.find("</span>:<span>4242</span>; <span>None</span>"), std::string::npos);
  EXPECT_TRUE(home.body.ends_with("<h1>jobs</h1><a href=\"/job\">New</a>, <a href=\"/\">Home</a>"))
      << home.body;

  HttpAnswer script = get("/home.js");
  EXPECT_EQ(script.status, 200);
  EXPECT_EQ(script.headers["content-type"], "application/javascript");
  EXPECT_EQ(script.body, console::HOME_JS);

  HttpAnswer posted = post_settings(
      "printer_host=127.0.0.1&printer_port=9101&laser_host=a%22b&laser_port=4243&machine=");
  EXPECT_EQ(posted.status, 303);
  EXPECT_EQ(posted.headers["location"], "/");
  home = get("/");
  EXPECT_NE(home.body.find("&gt; <span>127.0.0.1</span>; Printer: <span>127.0.0.1</span>:<span>"
                           "9101</span>; Laser: <span>a&quot;b</span>:<span>4243</span>; "
                           "<span>None</span>"),
            std::string::npos)
      << home.body;

  // A port out of range stores nothing: the form still shows the settings posted before.
  posted = post_settings("printer_host=x&printer_port=65536&laser_host=y&laser_port=1");
  EXPECT_EQ(posted.status, 422);
  const HttpAnswer form = get("/settings");
  EXPECT_EQ(form.status, 200);
  // The form is compared byte for byte with the page rendered from the first post's values, which
  // proves the rejected post changed nothing.
  EXPECT_EQ(form.body, console::settings_page(Settings{.printer_host = "127.0.0.1",
                                                       .printer_port = 9101,
                                                       .laser_host = "a\"b",
                                                       .laser_port = 4243,
                                                       .machine = std::nullopt}));
}

// Fields holding &, +, %, #, =, <, >, a non-ASCII letter and empty strings check that the print
// link carries every value through escaping and decoding unchanged.
TEST(Pages, ThePrintLinkOpensTheFormWithExactlyTheStoredJob) {
  Sandbox sandbox;
  Program program(sandbox);
  ASSERT_TRUE(wait_for_port(8000)) << program.transcript();
  const Job stored{.jid = 77,
                   .job = "WO&7",
                   .part = "A+B",
                   .qty = 3,
                   .start = "2021-05-14 09:20:00",
                   .stop = "50%",
                   .checksum = "#7AF",
                   .chip = "x=y",
                   .vendor = "Müller",
                   .part_type = "K<7>",
                   .date = "21/05/14",
                   .lot = "",
                   .user = "",
                   .machine = "line 7"};
  store_job(sandbox, stored);

  const HttpAnswer home = get("/");
  ASSERT_EQ(home.status, 200) << home.body;
  // The home page lists the job with the ip that store_job wrote and the job text escaped as HTML.
  EXPECT_NE(home.body.find("<p><b>1</b>, <b>::1</b>, <span>77</span>, <span>WO&amp;7</span>"),
            std::string::npos)
      << home.body;
  const std::string link = print_link(home.body);
  ASSERT_FALSE(link.empty()) << home.body;
  // The link is relative, so a leading slash is added, as a browser on the root page would resolve
  // it.
  const HttpAnswer form = get("/" + link);
  EXPECT_EQ(form.status, 200);
  EXPECT_EQ(form.body, console::job_form_page(stored));

  // Without a query, the form shows console::SAMPLE_JOB; a chip of %FF, a single 0xFF byte, gives
  // 500, while a plain value gives 200.
  EXPECT_EQ(get("/job").body, console::job_form_page(console::SAMPLE_JOB));
  EXPECT_EQ(get("/job?chip=%FF").status, 500);
  EXPECT_EQ(get("/job?chip=ok").status, 200);
}

}  // namespace
}  // namespace qor::system_test
