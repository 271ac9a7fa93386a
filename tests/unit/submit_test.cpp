/*
 * Tests submit_job end to end against a fake printer listening on a local port that the newest
 * settings row points at. A successful submission writes a .tesk label file and a .json job file
 * named after a time stamp, sends the label to the printer, stores a row and answers an HTML page.
 * Other tests check which of those effects are left when the printer or the label folder fails,
 * how names clash within one stamp, what happens when many submissions run at once, and
 * file_stamp's shape. JobPostTest runs the same path through a started Server and checks the
 * status code of each form post.
 */
#include "console/submit.h"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "console/label.h"
#include "console/server.h"
#include "store/store.h"
#include "support/fake_printer.h"
#include "support/temp_home.h"

namespace qor::console {
namespace {

namespace fs = std::filesystem;

// A fixed stamp makes file names known; it has file_stamp's shape of eight digits, a dash and six
// digits.
constexpr std::string_view STAMP = "20240301-063000";

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

// Sorted because directory iteration order is unspecified.
std::vector<std::string> file_names(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Port 0 lets the system pick a free port; the acceptor closes on return, leaving that port with
// no listener.
std::uint16_t closed_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor taken(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return taken.local_endpoint().port();
}

// A fresh profile folder with the tables made and the settings pointing at the fake printer.
class SubmitTest : public ::testing::Test {
 protected:
  // current_settings reads the newest row, so a later use_printer_port call overrides this one.
  void SetUp() override {
    ASSERT_TRUE(create_tables().ok());
    use_printer_port(printer_.port());
  }

  void use_printer_port(std::uint16_t port) {
    ASSERT_TRUE(insert_settings("test", {"127.0.0.1", port, "127.0.0.1", 1, std::nullopt}).ok());
  }

  std::vector<JobRow> rows() {
    // A start id above any row and a large limit return every row, newest first; on failure the
    // error is recorded and an empty list comes back.
    auto jobs = get_jobs(1'000'000, 1'000);
    EXPECT_TRUE(jobs.ok()) << jobs.message();
    return jobs.ok() ? *jobs : std::vector<JobRow>{};
  }

  // Label and job files sit in their own folders under the data folder, named by stamp plus
  // extension.
  fs::path tesk(std::string_view name) { return data_ / "tesk" / (std::string(name) + ".tesk"); }
  fs::path json(std::string_view name) { return data_ / "json" / (std::string(name) + ".json"); }

  testing::TempHome home_;
  const fs::path data_ = home_.path() / "qor";
  testing::FakePrinter printer_;
};

TEST_F(SubmitTest, PrintsKeepsAndStoresTheJobAndAnswersItsPage) {
  // A row before it, so the page's row id and the jid differ.
  ASSERT_TRUE(insert_job("earlier", SAMPLE_JOB).ok());
  Job job = SAMPLE_JOB;
  job.jid = -42;
  // The page escapes <, & and " but leaves ' as it is; the label and the job file keep the raw
  // text.
  job.job = "a<b & \"c\" 'd'";
  job.user = "";

  auto page = submit_job("10.1.2.3", job, STAMP);
  ASSERT_TRUE(page.ok()) << page.message();

// The opening markup repeated before every field name, joined to the neighbouring literals at
// compile time.
#define ROW                                                                                     \
  "<div align=\"right\" style=\"  margin-right:1em; margin-bottom: 6px; display: inline-block;" \
  "width:100px;\"><span>"
  EXPECT_EQ(*page,
            "<h1>job: 2 - Printed!</h1>" ROW "jid</span></div><i>-42</i><br>" ROW
            "Job</span></div><i>a&lt;b &amp; &quot;c&quot; 'd'</i><br>" ROW
            "Part</span></div><i>A502000699-1</i><br>" ROW "Qty</span></div><i>5990</i><br>" ROW
            "Start</span></div><i>2019-11-30 13:10:00</i><br>" ROW
            "Stop</span></div><i>2019-11-30 19:48:16</i><br>" ROW
            "Checksum</span></div><i>7AF</i><br>" ROW "Chip</span></div><i>L036A</i><br>" ROW
            "Vendor</span></div><i>VORNETA</i><br>" ROW "Type</span></div><i>K7720QMB</i><br>" ROW
            "Date</span></div><i>19/11/30</i><br>" ROW "Lot</span></div><i>1927693LBCA</i><br>" ROW
            "User</span></div><i></i><br>" ROW
            "Machine</span></div><i>MOLD-CELL-A</i><br>"
            "<p><a href=\"/\">Home</a></p>");
#undef ROW

  const std::string label = job_label(job);
  // The label carries the job text unescaped.
  EXPECT_NE(label.find("191100201800075: a<b & \"c\" 'd'\r\n"), std::string::npos);
  EXPECT_EQ(read_file(tesk(STAMP)), label);
  EXPECT_EQ(read_file(json(STAMP)), job_to_json(job));
  // The fake printer's single connection carried exactly the label bytes.
  EXPECT_EQ(printer_.closed_connections(1), std::vector<std::string>{label});

  const std::vector<JobRow> stored = rows();
  ASSERT_EQ(stored.size(), 2u);
  // Newest first, so index 0 is the row just stored.
  EXPECT_EQ(stored[0].id, 2);
  EXPECT_EQ(stored[0].ip, "10.1.2.3");
  EXPECT_EQ(stored[0].job, job);
}

TEST_F(SubmitTest, AnUnreachablePrinterLeavesBothFilesAndNoRow) {
  // The files are written before printing, and the row is stored only after a successful print.
  use_printer_port(closed_port());
  auto page = submit_job("10.1.2.3", SAMPLE_JOB, STAMP);
  ASSERT_FALSE(page.ok());
  EXPECT_EQ(read_file(tesk(STAMP)), TEST_LABEL);
  EXPECT_EQ(read_file(json(STAMP)), job_to_json(SAMPLE_JOB));
  EXPECT_TRUE(rows().empty());
}

TEST_F(SubmitTest, ALabelFolderThatCannotBeMadeWritesNothing) {
  fs::remove_all(data_ / "tesk");
  // A file in place of the label folder makes the first write step fail, and nothing after it
  // happens.
  std::ofstream(data_ / "tesk") << "in the way";
  ASSERT_FALSE(submit_job("10.1.2.3", SAMPLE_JOB, STAMP).ok());
  fs::remove(data_ / "tesk");  // the store needs the data folder whole
  EXPECT_FALSE(fs::exists(json(STAMP)));
  EXPECT_EQ(printer_.accepted(), 0u);
  EXPECT_TRUE(rows().empty());
}

// One stamp used three times gives the names stamp, stamp-1 and stamp-2; deleting stamp-1's label
// does not free that name, since its job file still exists.
TEST_F(SubmitTest, SubmissionsOfOneSecondKeepEveryPair) {
  Job first = SAMPLE_JOB;
  first.job = "first";
  Job second = SAMPLE_JOB;
  second.job = "second";
  Job third = SAMPLE_JOB;
  third.job = "third";
  ASSERT_TRUE(submit_job("ip", first, STAMP).ok());
  ASSERT_TRUE(submit_job("ip", second, STAMP).ok());
  // A job file left without its label file still keeps its name.
  fs::remove(tesk(std::string(STAMP) + "-1"));
  ASSERT_TRUE(submit_job("ip", third, STAMP).ok());

  const std::string stamp(STAMP);
  EXPECT_EQ(file_names(data_ / "tesk"),
            (std::vector<std::string>{stamp + "-2.tesk", stamp + ".tesk"}));
  EXPECT_EQ(read_file(tesk(stamp)), job_label(first));
  EXPECT_EQ(read_file(json(stamp)), job_to_json(first));
  EXPECT_EQ(read_file(json(stamp + "-1")), job_to_json(second));
  EXPECT_EQ(read_file(tesk(stamp + "-2")), job_label(third));
  EXPECT_EQ(read_file(json(stamp + "-2")), job_to_json(third));
  EXPECT_EQ(rows().size(), 3u);
  EXPECT_EQ(printer_.closed_connections(3).size(), 3u);
}

// No stamp is passed, so submissions in the same second must still get distinct file names.
TEST_F(SubmitTest, SixteenAtOnceLeaveSixteenRowsPairsAndLabels) {
  std::vector<std::thread> threads;
  std::vector<Status> results(16);
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&, i] {
      Job job = SAMPLE_JOB;
      job.jid = i;
      auto page = submit_job("ip", job);
      // A failed page is turned into a Status carrying its error.
      results[i] = page.ok() ? Status{} : Status{page.error()};
    });
  }
  for (auto& thread : threads) thread.join();
  for (const Status& result : results) EXPECT_TRUE(result.ok()) << result.message();

  EXPECT_EQ(rows().size(), 16u);
  EXPECT_EQ(file_names(data_ / "tesk").size(), 16u);
  EXPECT_EQ(file_names(data_ / "json").size(), 16u);
  EXPECT_EQ(printer_.closed_connections(16).size(), 16u);
}

// Eight digits, a dash at index 8, then six digits.
TEST(FileStamp, IsFifteenCharactersOfTheLocalTime) {
  auto stamp = file_stamp();
  ASSERT_TRUE(stamp.ok()) << stamp.message();
  ASSERT_EQ(stamp->size(), 15u);
  for (std::size_t i = 0; i < stamp->size(); ++i) {
    if (i == 8) {
      EXPECT_EQ((*stamp)[i], '-');
    } else {
      EXPECT_TRUE((*stamp)[i] >= '0' && (*stamp)[i] <= '9') << *stamp;
    }
  }
}

// POST "/job" through the server: a body the form check refuses changes nothing.
class JobPostTest : public SubmitTest {
 protected:
  void SetUp() override {
    SubmitTest::SetUp();
    ServerSettings settings;
    settings.address = "127.0.0.1";
    settings.port = 0;
    // Small enough that the 413 test can exceed it with one long field.
    settings.form_limit = 1024;
    settings.log_level = LogLevel::off;
    // Port 0 picks a free port; server_->port() reports the one chosen.
    auto server = Server::start(settings, {{"job_post", "POST", "/job", JobFormHandler(job_post)}});
    ASSERT_TRUE(server.ok()) << server.message();
    server_ = std::move(*server);
  }
  void TearDown() override {
    // SetUp may have stopped before a server was stored.
    if (server_) server_->stop();
  }

  // The status code of one request on its own connection.
  int post(std::string_view content_type, std::string_view body) {
    namespace asio = boost::asio;
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    // A new connection per request; with "Connection: close" the server ends the stream once it
    // has answered.
    socket.connect({asio::ip::make_address("127.0.0.1"), server_->port()});
    const std::string request =
        "POST /job HTTP/1.1\r\nHost: test\r\nConnection: close\r\n"
        "Content-Type: " +
        std::string(content_type) + "\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\n\r\n" + std::string(body);
    asio::write(socket, asio::buffer(request));
    std::string answer;
    boost::system::error_code end;
    // Reads to end of stream; the error code takes the end-of-file that would otherwise throw.
    asio::read(socket, asio::dynamic_buffer(answer), end);
    // "HTTP/1.1 200 OK"
    return answer.size() > 12 ? std::stoi(answer.substr(9, 3)) : 0;
  }

  std::unique_ptr<Server> server_;
};

// Every job field is present; %3C decodes to '<', so job becomes "a<b".
const std::string FORM =
    "jid=-3&job=a%3Cb&part=P&qty=5&start=s&stop=t&checksum=c&chip=h&vendor=v&part_type=pt"
    "&date=d&lot=l&user=u&machine=m";

TEST_F(JobPostTest, AFormPrintsAndStores) {
  EXPECT_EQ(post("application/x-www-form-urlencoded", FORM), 200);
  ASSERT_EQ(rows().size(), 1u);
  // The stored ip is the client's address as the server saw it.
  EXPECT_EQ(rows()[0].ip, "127.0.0.1");
  EXPECT_EQ(rows()[0].job.job, "a<b");
  EXPECT_EQ(printer_.closed_connections(1).size(), 1u);
}

TEST_F(JobPostTest, ARefusedBodyWritesPrintsAndStoresNothing) {
  // Each body fails a different check: wrong content type, a malformed extra pair, a non-numeric
  // qty and a body over form_limit.
  EXPECT_EQ(post("text/plain", FORM), 404);
  EXPECT_EQ(post("application/x-www-form-urlencoded", FORM + "&lot=1=2"), 400);
  EXPECT_EQ(post("application/x-www-form-urlencoded", FORM + "&qty=x"), 422);
  EXPECT_EQ(post("application/x-www-form-urlencoded", FORM + "&lot=" + std::string(1024, 'l')),
            413);
  EXPECT_TRUE(rows().empty());
  // The folders may be missing or may exist empty; either way no file was written.
  EXPECT_FALSE(fs::exists(data_ / "tesk") && !fs::is_empty(data_ / "tesk"));
  EXPECT_FALSE(fs::exists(data_ / "json") && !fs::is_empty(data_ / "json"));
  EXPECT_EQ(printer_.accepted(), 0u);
}

TEST_F(JobPostTest, AFailedPrintAnswers500) {
  // The printer port has no listener, so printing fails, the answer is 500 and no row is stored.
  use_printer_port(closed_port());
  EXPECT_EQ(post("application/x-www-form-urlencoded", FORM), 500);
  EXPECT_TRUE(rows().empty());
}

}  // namespace
}  // namespace qor::console
