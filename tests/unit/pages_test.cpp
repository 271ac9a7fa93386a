/*
 * Checks the console's HTML pages and query readers against exact text. The job form, settings
 * form and home page are compared whole, or by searched fragments where only one part matters.
 * read_max and read_job_query are fed raw query strings. A round trip renders a stored job into
 * the home page's print link, turns its &amp; entities back into & as a browser would, and reads
 * the query back into an equal Job. Shared constant fixtures and text macros keep the expected
 * pages readable, and no test changes state another depends on, so they can run in any order.
 */
#include "console/pages.h"

#include "console/http.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace qor::console {
namespace {

// The form rows' tag, spelled out once for the whole-page texts below.
#define ROW                                                                                    \
  "<div align=\"right\" style=\" margin-right:1em; margin-bottom: 6px; display: inline-block;" \
  "width:100px; \">"

// Its texts use the characters HTML escapes (quote, angle brackets, ampersand), so one expected
// page shows how each field is escaped. The apostrophe in part_type is left as it is, the negative
// jid checks signed output, and the empty lot checks an empty value.
const Job SMALL_JOB{.jid = -4,
                    .job = "W\"1\"",
                    .part = "a<b",
                    .qty = 12,
                    .start = "s",
                    .stop = "t",
                    .checksum = "CS",
                    .chip = "CH",
                    .vendor = "V&W",
                    .part_type = "it's",
                    .date = "19/11/30",
                    .lot = "",
                    .user = "u",
                    .machine = "m>"};

// Job declares checksum before chip, as the designated initializers above require, yet the form
// puts chip first. Every value is HTML-escaped, only jid is readonly, and the page ends with a
// Print button posting to /job and a Home link.
TEST(JobFormPage, IsTheWholeFormWithChipBeforeChecksum) {
  EXPECT_EQ(job_form_page(SMALL_JOB),
            "<h1>Job</h1><form action=\"/job\" method=\"post\">" ROW
            "<span>jid</span></div><input type=\"input\" name=\"jid\" value=\"-4\" "
            "readonly=\"readonly\"><br>" ROW
            "<span>Job</span></div><input type=\"input\" name=\"job\" "
            "value=\"W&quot;1&quot;\"><br>" ROW
            "<span>Part</span></div><input type=\"input\" name=\"part\" value=\"a&lt;b\"><br>" ROW
            "<span>Qty</span></div><input type=\"input\" name=\"qty\" value=\"12\"><br>" ROW
            "<span>Start</span></div><input type=\"input\" name=\"start\" value=\"s\"><br>" ROW
            "<span>Stop</span></div><input type=\"input\" name=\"stop\" value=\"t\"><br>" ROW
            "<span>Chip</span></div><input type=\"input\" name=\"chip\" value=\"CH\"><br>" ROW
            "<span>Checksum</span></div><input type=\"input\" name=\"checksum\" "
            "value=\"CS\"><br>" ROW
            "<span>Vendor</span></div><input type=\"input\" name=\"vendor\" "
            "value=\"V&amp;W\"><br>" ROW
            "<span>Type</span></div><input type=\"input\" name=\"part_type\" "
            "value=\"it's\"><br>" ROW
            "<span>Date</span></div><input type=\"input\" name=\"date\" "
            "value=\"19/11/30\"><br>" ROW
            "<span>Lot</span></div><input type=\"input\" name=\"lot\" value=\"\"><br>" ROW
            "<span>User</span></div><input type=\"input\" name=\"user\" value=\"u\"><br>" ROW
            "<span>Machine</span></div><input type=\"input\" name=\"machine\" "
            "value=\"m&gt;\"><br>"
            "<input type=\"submit\" value=\"Print\"></form><p><a href=\"/\">Home</a></p>");
}

// The signed minimum -9223372036854775808 and the unsigned maximum 18446744073709551615 must come
// out in full decimal; neither value fits in the other field's type.
TEST(JobFormPage, WritesTheNumbersAtTheirLimits) {
  Job job;
  job.jid = std::numeric_limits<std::int64_t>::min();
  job.qty = std::numeric_limits<std::uint64_t>::max();
  const std::string page = job_form_page(job);
  EXPECT_NE(page.find("name=\"jid\" value=\"-9223372036854775808\" readonly"), std::string::npos);
  EXPECT_NE(page.find("name=\"qty\" value=\"18446744073709551615\">"), std::string::npos);
}

// A port of 0 is still written as "0" rather than left blank, and the host texts are escaped the
// same way as job values.
TEST(SettingsPage, IsTheWholeFormWithTheValuesEscaped) {
  const Settings settings{.printer_host = "pr\"nt&er",
                          .printer_port = 9100,
                          .laser_host = "<laser>",
                          .laser_port = 0,
                          .machine = "it's"};
  EXPECT_EQ(settings_page(settings),
            "<h1>settings</h1><form action=\"/settings\" method=\"post\">" ROW
            "<span>printer_host</span></div><input type=\"input\" name=\"printer_host\" "
            "value=\"pr&quot;nt&amp;er\"><br>" ROW
            "<span>printer_port</span></div><input type=\"input\" name=\"printer_port\" "
            "value=\"9100\"><br>" ROW
            "<span>laser_host</span></div><input type=\"input\" name=\"laser_host\" "
            "value=\"&lt;laser&gt;\"><br>" ROW
            "<span>laser_port</span></div><input type=\"input\" name=\"laser_port\" "
            "value=\"0\"><br>" ROW
            "<span>machine</span></div><input type=\"input\" name=\"machine\" "
            "value=\"it's\"><br>"
            "<input type=\"submit\" value=\"Submit\"></form><p><a href=\"/\">Home</a></p>");
}

// nullopt and an empty string give the same empty value, a lone blank is kept rather than trimmed,
// and 65535 checks that the top of the port range is written whole.
TEST(SettingsPage, ShowsAnAbsentMachineAsAnEmptyFieldAndKeepsBlanks) {
  struct Case {
    std::optional<std::string> machine;
    std::string field;
  };
  const Case cases[] = {
      {std::nullopt, "name=\"machine\" value=\"\"><br>"},
      {"", "name=\"machine\" value=\"\"><br>"},
      {" ", "name=\"machine\" value=\" \"><br>"},
  };
  for (const auto& c : cases) {
    Settings settings{.printer_host = "p",
                      .printer_port = 1,
                      .laser_host = "l",
                      .laser_port = 65535,
                      .machine = c.machine};
    const std::string page = settings_page(settings);
    EXPECT_NE(page.find(c.field), std::string::npos) << page;
    EXPECT_NE(page.find("name=\"laser_port\" value=\"65535\">"), std::string::npos);
  }
}

// The head of every home page, up to the settings' address.
#define HOME_HEAD                                                                         \
  "<head><script type=\"text/javascript\" src=\"/home.js\"></script><title>Home</title>"  \
  "</head><div>built at: 2021-05-14T09:20:15.258771300+08:00</div><a href=\"/settings\">" \
  "Settings</a> &gt; <span>"
// Everything between the machine text and the job rows: the Test Print and Test Mark anchors, the
// message span and the jobs heading.
#define HOME_TESTS                                                                         \
  "</span><br></br><a href=\"#test_print\" id=\"test_print\">Test Print</a><span> </span>" \
  "<a href=\"#test_mark\" id=\"test_mark\">Test Mark</a><span> </span><span id=\"msg\">"   \
  "</span><hr></hr><h1>jobs</h1>"

// Passed to home_page as the build text and shown without change, so it must match the text
// written into HOME_HEAD.
constexpr std::string_view BUILT = "2021-05-14T09:20:15.258771300+08:00";

// With machine absent, the home page header shows None in its place.
const SettingsRow LOCAL_SETTINGS{.ip = "localhost",
                                 .settings = {.printer_host = "127.0.0.1",
                                              .printer_port = 9100,
                                              .laser_host = "127.0.0.2",
                                              .laser_port = 4242,
                                              .machine = std::nullopt}};

// With no jobs and a start id of 0, the page ends right after the New and Home links; an absent
// machine reads None here but is an empty field on the settings page.
TEST(HomePage, WithNoJobsShowsTheSettingsAndNoNextLink) {
  EXPECT_EQ(home_page(BUILT, 0, {}, LOCAL_SETTINGS), HOME_HEAD
            "localhost</span>; Printer: <span>127.0.0.1</span>:<span>9100</span>; "
            "Laser: <span>127.0.0.2</span>:<span>4242</span>; <span>None" HOME_TESTS
            "<a href=\"/job\">New</a>, <a href=\"/\">Home</a>");
}

// Each row shows the row id and ip in bold, then the job's fields in form order without checksum,
// then ts, then a print link. The link's query carries every field, checksum included,
// percent-encoded, with its separators written as &amp;. The build text is escaped too, and a
// start id of 12 yields a next link to max=2, ten below.
TEST(HomePage, ListsEachJobWithoutItsChecksumAndWithItsPrintLink) {
  const SettingsRow settings{.ip = "::1",
                             .settings = {.printer_host = "p&q",
                                          .printer_port = 1,
                                          .laser_host = "<l>",
                                          .laser_port = 2,
                                          .machine = "M\"1"}};
  // A default Job renders as 0 for jid and qty and empty spans for every text, and an empty ts
  // gives an empty span too.
  const std::vector<JobRow> jobs{
      {.id = 12, .ip = "10.0.0.<7>", .job = SMALL_JOB, .ts = "2024-01-02 03:04:05"},
      {.id = 3, .ip = "127.0.0.1", .job = Job{}, .ts = ""},
  };
  EXPECT_EQ(home_page("<built>", 12, jobs, settings),
            "<head><script type=\"text/javascript\" src=\"/home.js\"></script><title>Home</title>"
            "</head><div>built at: &lt;built&gt;</div><a href=\"/settings\">Settings</a> &gt; "
            "<span>::1</span>; Printer: <span>p&amp;q</span>:<span>1</span>; "
            "Laser: <span>&lt;l&gt;</span>:<span>2</span>; <span>M&quot;1" HOME_TESTS
            "<p><b>12</b>, <b>10.0.0.&lt;7&gt;</b>, <span>-4</span>, <span>W&quot;1&quot;"
            "</span>, <span>a&lt;b</span>, <span>12</span>, <span>s</span>, <span>t</span>, "
            "<span>CH</span>, <span>V&amp;W</span>, <span>it's</span>, <span>19/11/30</span>, "
            "<span></span>, <span>u</span>, <span>m&gt;</span>, <span>2024-01-02 03:04:05"
            "</span>, <a href=\"job?jid=-4&amp;job=W%221%22&amp;part=a%3Cb&amp;qty=12"
            "&amp;start=s&amp;stop=t&amp;checksum=CS&amp;chip=CH&amp;vendor=V%26W"
            "&amp;part_type=it%27s&amp;date=19%2F11%2F30&amp;lot=&amp;user=u"
            "&amp;machine=m%3E\">print</a></p>"
            "<p><b>3</b>, <b>127.0.0.1</b>, <span>0</span>, <span></span>, <span></span>, "
            "<span>0</span>, <span></span>, <span></span>, <span></span>, <span></span>, "
            "<span></span>, <span></span>, <span></span>, <span></span>, <span></span>, "
            "<span></span>, <a href=\"job?jid=0&amp;job=&amp;part=&amp;qty=0&amp;start="
            "&amp;stop=&amp;checksum=&amp;chip=&amp;vendor=&amp;part_type=&amp;date=&amp;lot="
            "&amp;user=&amp;machine=\">print</a></p>"
            "<a href=\"/job\">New</a>, <a href=\"/\">Home</a>, <a href=\"/?max=2\">next</a>");
}

// The next link appears only when start_id is above 10 and points to start_id minus 10: 11 gives
// 1, 25 gives 15, and the int64 maximum gives 9223372036854775797. The int64 minimum, where
// subtracting ten would overflow, gets no link.
TEST(HomePage, LinksTheNextPageOnlyAboveTen) {
  struct Case {
    std::int64_t start_id;
    std::string tail;
  };
  const Case cases[] = {
      {std::numeric_limits<std::int64_t>::min(), "<a href=\"/\">Home</a>"},
      {-3, "<a href=\"/\">Home</a>"},
      {10, "<a href=\"/\">Home</a>"},
      {11, "<a href=\"/\">Home</a>, <a href=\"/?max=1\">next</a>"},
      {25, "<a href=\"/\">Home</a>, <a href=\"/?max=15\">next</a>"},
      {std::numeric_limits<std::int64_t>::max(),
       "<a href=\"/\">Home</a>, <a href=\"/?max=9223372036854775797\">next</a>"},
  };
  for (const auto& c : cases) {
    const std::string page = home_page(BUILT, c.start_id, {}, LOCAL_SETTINGS);
    EXPECT_TRUE(page.ends_with("<h1>jobs</h1><a href=\"/job\">New</a>, " + c.tail))
        << c.start_id << ": " << page;
  }
}

// The key must be exactly max, matched case-sensitively and undecoded, and its value is parsed
// without percent-decoding. A leading + is accepted and a value beyond int64 fails. Only the last
// max item counts, so a bad last value gives nullopt even after a good one.
TEST(ReadMax, TheLastMaxItemDecidesRaw) {
  struct Case {
    std::string_view query;
    std::optional<std::int64_t> max;
  };
  const Case cases[] = {
      {"", std::nullopt},
      {"max=12", 12},
      {"max=abc", std::nullopt},
      {"max=", std::nullopt},
      {"max", std::nullopt},
      {"max=%31%35", std::nullopt},
      {"max=+12", 12},
      {"max=-3", -3},
      {"max=20&max=abc", std::nullopt},
      {"max=abc&max=20", 20},
      {"MAX=20", std::nullopt},
      {"m%61x=20", std::nullopt},
      {"other=1&max=7&more=x", 7},
      {"max=9223372036854775808", std::nullopt},
      // A further "=" ends the items there.
      {"max=5&a=b=c&max=6", 5},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_max(c.query), c.max) << c.query;
  }
}

// Not the sample job, so that these cases do not hang on its values.
const Job DEFAULTS{.jid = 0,
                   .job = "dj",
                   .part = "dp",
                   .qty = 5990,
                   .start = "dst",
                   .stop = "dsp",
                   .checksum = "dc",
                   .chip = "dch",
                   .vendor = "dv",
                   .part_type = "dt",
                   .date = "dd",
                   .lot = "dl",
                   .user = "du",
                   .machine = "dm"};

// Copies DEFAULTS and applies one change, so each expected Job differs from the defaults only in
// the fields its lambda sets; the lambdas capture nothing and so convert to the function pointer.
Job with(void (*change)(Job&)) {
  Job job = DEFAULTS;
  change(job);
  return job;
}

// Fields not named keep their default. jid and qty are parsed from the raw value: no
// percent-decoding, + allowed, no minus for the unsigned qty, overflow rejected. For a repeated
// key the last item decides, and a bad last number falls back to the default rather than to the
// earlier value. Texts turn + into a blank and decode %XX in either hex case, keeping a % that
// starts no valid pair. Keys are matched case-sensitively and undecoded, and unknown keys such as
// max are ignored.
TEST(ReadJobQuery, FillsWhatIsGivenAndDefaultsTheRest) {
  struct Case {
    std::string_view query;
    Job job;
  };
  const Case cases[] = {
      {"", DEFAULTS},
      {"jid=5&qty=7", with([](Job& j) { j.jid = 5, j.qty = 7; })},
      {"jid=+5", with([](Job& j) { j.jid = 5; })},
      {"jid=-5", with([](Job& j) { j.jid = -5; })},
      {"jid=5&jid=x", DEFAULTS},
      {"qty=7&qty=x", DEFAULTS},
      {"qty=7&qty=", DEFAULTS},
      {"qty=%37", DEFAULTS},
      {"qty=-7", DEFAULTS},
      {"qty=18446744073709551616", DEFAULTS},
      {"qty=18446744073709551615", with([](Job& j) { j.qty = 18446744073709551615u; })},
      {"jid=x&jid=9", with([](Job& j) { j.jid = 9; })},
      {"JID=5&Job=x&j%6Fb=y", DEFAULTS},
      {"job=a+b", with([](Job& j) { j.job = "a b"; })},
      {"job=%26%3d%3D", with([](Job& j) { j.job = "&=="; })},
      {"job=5%&part=%4&lot=%zz&user=%",
       with([](Job& j) { j.job = "5%", j.part = "%4", j.lot = "%zz", j.user = "%"; })},
      {"vendor=%C3%BC%E6%97%A5", with([](Job& j) { j.vendor = "ü日"; })},
      {"machine=", with([](Job& j) { j.machine = ""; })},
      {"machine=a&machine=b", with([](Job& j) { j.machine = "b"; })},
      {"max=3&foo=bar&chip=C", with([](Job& j) { j.chip = "C"; })},
      // A further "=" ends the items there.
      {"part=P&job=a=b&lot=L", with([](Job& j) { j.part = "P"; })},
      // A bad value that a later item replaces is never read.
      {"user=%FF&user=ok", with([](Job& j) { j.user = "ok"; })},
  };
  for (const auto& c : cases) {
    const auto job = read_job_query(c.query, DEFAULTS);
    ASSERT_TRUE(job.ok()) << c.query << ": " << job.message();
    EXPECT_EQ(*job, c.job) << c.query;
  }
}

// A stray continuation byte, a cut-off sequence or an encoded surrogate fails the whole query. The
// last user item is the bad one here, so the earlier good one does not save it.
TEST(ReadJobQuery, FailsWhenADecodedTextIsNotUtf8) {
  for (const std::string_view query :
       {"job=%FF", "machine=%C3", "lot=a%80b", "date=%ED%A0%80", "user=ok&user=%FE"}) {
    EXPECT_FALSE(read_job_query(query, DEFAULTS).ok()) << query;
  }
  // The numbers are never decoded, so their bytes cannot fail.
  EXPECT_TRUE(read_job_query("jid=%FF&qty=%FF", DEFAULTS).ok());
}

// What a browser sends for the print link: the page's entities read back, the link's query.
std::string followed_link(const std::string& page) {
  // Takes the first print link only, from just after its prefix up to the closing quote.
  const std::string start = "<a href=\"job?";
  const std::size_t from = page.find(start);
  // The search starts past the prefix because the prefix itself contains a quote after href=.
  const std::size_t to = page.find('"', from + start.size());
  std::string query = page.substr(from + start.size(), to - from - start.size());
  std::string read;
  for (std::size_t at = 0; at < query.size(); ++at) {
    // Only &amp; is read back, since it is the only entity the expected pages show inside a link;
    // near the end compare sees fewer than five characters and fails, so a trailing & is copied as
    // it is.
    if (query.compare(at, 5, "&amp;") == 0) {
      read += '&';
      at += 4;
    } else {
      read += query[at];
    }
  }
  return read;
}

// The stored job holds characters with meaning in a query (&, +, =, %, #), text that already looks
// percent-encoded, multibyte UTF-8, HTML specials, a lone blank, an empty lot and the unsigned
// maximum. Coming back unchanged shows that the link's encoding and read_job_query's decoding undo
// each other.
TEST(PrintLink, LeadsTheJobFormBackToExactlyTheStoredJob) {
  const Job stored{.jid = -12,
                   .job = "WO&1",
                   .part = "A+B",
                   .qty = 18446744073709551615u,
                   .start = "2019-11-30 13:10:00",
                   .stop = "100%",
                   .checksum = "#7AF",
                   .chip = "a=b",
                   .vendor = "Grüße 日本",
                   .part_type = "%26%2B",
                   .date = "19/11/30",
                   .lot = "",
                   .user = "\"<'>\"",
                   .machine = " "};
  const std::string page =
      home_page(BUILT, 1, {{.id = 1, .ip = "::1", .job = stored, .ts = "t"}}, LOCAL_SETTINGS);
  const auto read = read_job_query(followed_link(page), DEFAULTS);
  ASSERT_TRUE(read.ok()) << read.message();
  EXPECT_EQ(*read, stored);
}

// An empty Request is enough. Two calls give the same body, equal to HOME_JS, with status 200 and
// a JavaScript content type.
TEST(HomeScript, IsServedAsJavaScriptUnchanged) {
  const Request request;
  const auto first = home_js(request);
  const auto second = home_js(request);
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_EQ(first->status, 200);
  EXPECT_EQ(first->content_type, "application/javascript");
  EXPECT_EQ(first->body, HOME_JS);
  EXPECT_EQ(second->body, first->body);
}

}  // namespace
}  // namespace qor::console
