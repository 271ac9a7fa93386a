// The two roads through the real program: a job label from the tray's "Print", and a laser
// notice from a contact end, with the control software, the printer and the laser server faked.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "console/label.h"
#include "harness.h"
#include "link/contact_end.h"
#include "link/gather.h"
#include "records/records.h"
#include "records/url_encoding.h"
#include "support/fake_http.h"
#include "support/fake_printer.h"
#include "support/ws_server.h"

namespace qor::system_test {
namespace {

using qor::testing::FakeLaserServer;
using qor::testing::QueryAnswer;
using qor::testing::WebSocketServer;

// The control software: the event stream and the four queries on its fixed port.
class ControlSoftware {
 public:
  ControlSoftware() : server_(MACHINE_PORT) {
    server_.answer_http([this](const std::string& target) { return answer(target); });
  }

  // What the job-information query answers from now on.
  void set_job_info(std::string body) {
    std::lock_guard guard(lock_);
    job_info_ = std::move(body);
  }

  WebSocketServer& stream() { return server_; }
  std::vector<std::string> targets() const { return server_.http_targets(); }

  static std::vector<std::string> four_queries() {
    std::vector<std::string> targets;
    for (auto query : MACHINE_QUERIES)
      targets.push_back("/api/v3/json/query/" + std::string(query));
    return targets;
  }

 private:
  QueryAnswer answer(const std::string& target) {
    std::lock_guard guard(lock_);
    const std::pair<std::string_view, std::string> answers[] = {
        {"machine_status", std::string(qor::testing::SAMPLE_MACHINE_STATUS)},
        {"statistics_job_info", job_info_},
        {"statistics_project_info", std::string(qor::testing::SAMPLE_PROJECT_INFO)},
        {"statistics_session_info", std::string(qor::testing::SAMPLE_SESSION_INFO)}};
    for (const auto& [query, body] : answers) {
      if (target == "/api/v3/json/query/" + std::string(query)) return {200, body};
    }
    return {404, ""};
  }

  std::mutex lock_;
  std::string job_info_{qor::testing::SAMPLE_JOB_INFO};
  WebSocketServer server_;
};

// Starts the program and points its settings at the loopback printer and laser server through
// the console's own settings form, as an operator would.
class Roads : public ::testing::Test {
 protected:
  void SetUp() override {
    program_.emplace(sandbox);
    ASSERT_TRUE(program().wait_ready()) << program().transcript();
    ASSERT_TRUE(wait_for_port(8000)) << program().transcript();
    point_settings_at(laser.port());
  }

  // Stores settings with the loopback printer and the laser server on `laser_port`.
  void point_settings_at(std::uint16_t laser_port) {
    auto answer = http_post_form(
        "/settings", "printer_host=127.0.0.1&printer_port=" + std::to_string(printer.port()) +
                         "&laser_host=127.0.0.1&laser_port=" + std::to_string(laser_port) +
                         "&machine=");
    ASSERT_TRUE(answer) << program().transcript();
    ASSERT_EQ(answer->status, 303) << answer->body;
  }

  void TearDown() override {
    program().choose("Quit");
    EXPECT_EQ(program().wait_exit(), 0) << program().transcript();
  }

  Program& program() { return *program_; }

  Sandbox sandbox;
  ControlSoftware control;
  qor::testing::FakePrinter printer{"127.0.0.1", 0};
  FakeLaserServer laser{{200, "laser marked it"}};
  std::optional<Program> program_;
};

std::string html_unescape(std::string text) {
  for (auto [entity, character] :
       {std::pair{"&quot;", "\""}, {"&lt;", "<"}, {"&gt;", ">"}, {"&amp;", "&"}}) {
    for (auto at = text.find(entity); at != std::string::npos; at = text.find(entity, at + 1)) {
      text.replace(at, std::string_view(entity).size(), character);
    }
  }
  return text;
}

// The inputs of a form page as a browser sends them: names and values in page order.
std::vector<std::pair<std::string, std::string>> form_inputs(const std::string& page) {
  static const std::regex input(R"re(<input type="input" name="([^"]*)" value="([^"]*)")re");
  std::vector<std::pair<std::string, std::string>> inputs;
  for (auto it = std::sregex_iterator(page.begin(), page.end(), input);
       it != std::sregex_iterator(); ++it) {
    inputs.emplace_back((*it)[1], html_unescape((*it)[2]));
  }
  return inputs;
}

std::string form_body(const std::vector<std::pair<std::string, std::string>>& inputs) {
  std::string body;
  for (const auto& [name, value] : inputs) {
    if (!body.empty()) body += '&';
    body += name + "=" + url_encode(value);
  }
  return body;
}

TEST_F(Roads, PrintOpensTheJobFormWhoseSubmissionPrintsAndRecordsTheJob) {
  // A work order and a vendor whose "&", "+" and blanks must reach the label as they are.
  control.set_job_info(R"({"payload":{"rowid":42,"name":"WO 7&8+9","qty":5990,)"
                       R"("start_at":"2021-05-14 01:20:00","stop_at":"20210514T023000"}})");
  program().choose("Print");
  ASSERT_TRUE(wait_until([&] { return !sandbox.opened_urls().empty(); })) << program().transcript();
  EXPECT_EQ(control.targets(), ControlSoftware::four_queries());
  const auto urls = sandbox.opened_urls();
  ASSERT_EQ(urls.size(), 1u);
  const std::string console = "http://localhost:8000";
  ASSERT_EQ(urls[0].rfind(console + "/job?jid=42&job=", 0), 0u) << urls[0];

  auto form = http_get(urls[0].substr(console.size()));
  ASSERT_TRUE(form) << program().transcript();
  ASSERT_EQ(form->status, 200) << form->body;
  const auto inputs = form_inputs(form->body);
  const std::map<std::string, std::string> shown(inputs.begin(), inputs.end());
  ASSERT_EQ(shown.size(), 14u) << form->body;
  EXPECT_EQ(shown.at("job"), "WO 7&8+9");
  EXPECT_EQ(shown.at("vendor"), "STRASSE AG");
  EXPECT_EQ(shown.at("machine"), "line-7");
  EXPECT_EQ(shown.at("chip"), "CHIP-9");

  auto printed = http_post_form("/job", form_body(inputs));
  ASSERT_TRUE(printed) << program().transcript();
  ASSERT_EQ(printed->status, 200) << printed->body;
  EXPECT_NE(printed->body.find("job: 1 - Printed!"), std::string::npos) << printed->body;

  // The job as the form showed it, field for field.
  Job job;
  job.jid = std::stoll(shown.at("jid"));
  job.job = shown.at("job");
  job.part = shown.at("part");
  job.qty = std::stoull(shown.at("qty"));
  job.start = shown.at("start");
  job.stop = shown.at("stop");
  job.checksum = shown.at("checksum");
  job.chip = shown.at("chip");
  job.vendor = shown.at("vendor");
  job.part_type = shown.at("part_type");
  job.date = shown.at("date");
  job.lot = shown.at("lot");
  job.user = shown.at("user");
  job.machine = shown.at("machine");
  ASSERT_TRUE(wait_until([&] {
    auto labels = printer.received();
    return labels.size() == 1 && labels[0].size() >= console::job_label(job).size();
  })) << program().transcript();
  EXPECT_EQ(printer.received(), std::vector<std::string>{console::job_label(job)});

  EXPECT_EQ(db_rows(sandbox, "SELECT id, ip, job FROM jobs"),
            (std::vector<std::vector<std::string>>{{"1", "127.0.0.1", job_to_json(job)}}));
  EXPECT_EQ(program().err().joined(), "") << program().transcript();
}

// The browser's failure is printed and shown after "error(3): "; the address, which carries
// the job's values, is not part of it.
TEST_F(Roads, PrintWithABrowserThatFailsReportsXdgOpenAndItsStatusOnly) {
  sandbox.set_browser_fails(true);
  program().choose("Print");
  ASSERT_TRUE(program().err().wait_for("error(3): ")) << program().transcript();
  EXPECT_EQ(program().err().all(), std::vector<std::string>{"error(3): xdg-open could not open "
                                                            "the address (exit status 3)"});
  const auto urls = sandbox.opened_urls();
  ASSERT_EQ(urls.size(), 1u);
  EXPECT_EQ(urls[0].rfind("http://localhost:8000/job?jid=", 0), 0u) << urls[0];
}

TEST_F(Roads, AContactEndSendsTheChipToTheLaserAndATestMarkSendsItAgain) {
  ASSERT_TRUE(control.stream().wait_for_connections(1, WAIT)) << program().transcript();
  ASSERT_TRUE(program().out().wait_for("Waiting for child threads to exit"))
      << program().transcript();
  const auto sent = std::chrono::steady_clock::now();
  control.stream().send_text(R"({"action":"contact_end","error":null})");

  ASSERT_TRUE(laser.wait_for_requests(1)) << program().transcript();
  // Nothing is asked before the delay has passed.
  EXPECT_GE(std::chrono::steady_clock::now() - sent, CONTACT_END_DELAY);
  EXPECT_EQ(control.targets(), ControlSoftware::four_queries());
  EXPECT_EQ(laser.targets(), std::vector<std::string>{"/yo?name=CHIP-9"});
  ASSERT_TRUE(program().out().wait_for("d4")) << program().transcript();

  auto mark = http_get("/test_mark");
  ASSERT_TRUE(mark) << program().transcript();
  EXPECT_EQ(mark->status, 200);
  EXPECT_EQ(mark->body, "Ok");
  EXPECT_EQ(laser.targets(), (std::vector<std::string>{"/yo?name=CHIP-9", "/yo?name=CHIP-9"}));
  // The test mark shows the laser server's answer on the console; the contact end does not.
  // The answer can reach the test before the program's line has been read from its pipe.
  ASSERT_TRUE(program().out().wait_for("laser marked it")) << program().transcript();
  const auto lines = program().out().all();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "laser marked it"), 1) << program().transcript();
  EXPECT_EQ(control.targets().size(), 4u);
  EXPECT_EQ(program().err().joined(), "") << program().transcript();
}

TEST_F(Roads, ALaserAnswerBeyondTheClientsBoundsFailsThatNoticeAloneAndTheProgramGoesOn) {
  FakeLaserServer oversized{
      {200, "", false, "HTTP/1.1 200 OK\r\nX: " + std::string(8192, 'a') + "\r\n\r\n"}};
  point_settings_at(oversized.port());
  if (HasFatalFailure()) return;
  ASSERT_TRUE(control.stream().wait_for_connections(1, WAIT)) << program().transcript();
  ASSERT_TRUE(program().out().wait_for("Waiting for child threads to exit"))
      << program().transcript();
  control.stream().send_text(R"({"action":"contact_end","error":null})");

  ASSERT_TRUE(program().err().wait_for("error(00): ")) << program().transcript();
  const std::string reason = "bad answer from 127.0.0.1:" + std::to_string(oversized.port()) +
                             ": a header field longer than 8192 bytes";
  EXPECT_EQ(program().err().all(),
            (std::vector<std::string>{"error(i20): " + reason, "error(00): " + reason}))
      << program().transcript();
  EXPECT_EQ(oversized.targets(), std::vector<std::string>{"/yo?name=CHIP-9"});

  // The console still answers, and a test mark reaches a sound laser server.
  point_settings_at(laser.port());
  if (HasFatalFailure()) return;
  auto mark = http_get("/test_mark");
  ASSERT_TRUE(mark) << program().transcript();
  EXPECT_EQ(mark->status, 200);
  EXPECT_EQ(mark->body, "Ok");
  EXPECT_EQ(laser.targets(), std::vector<std::string>{"/yo?name=CHIP-9"});
}

}  // namespace
}  // namespace qor::system_test
