// Requests that another site's page makes through the operator's browser change nothing: the
// routes that store, print or send refuse them, and serve the console's own pages and plain
// clients as before.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "harness.h"
#include "support/fake_http.h"
#include "support/fake_printer.h"

namespace qor::system_test {
namespace {

using qor::testing::FakeLaserServer;
using Headers = std::vector<std::pair<std::string, std::string>>;

constexpr const char* JOB_FORM =
    "jid=7&job=W-1&part=P&qty=2&start=a&stop=b&checksum=c&chip=d&vendor=e&part_type=f&date=g&"
    "lot=h&user=i&machine=j";

std::size_t files_in(const std::filesystem::path& folder) {
  if (!std::filesystem::exists(folder)) return 0;
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(folder),
                                                std::filesystem::directory_iterator()));
}

// The program with its printer and laser server pointed at the loopback fakes.
class CrossSite : public ::testing::Test {
 protected:
  void SetUp() override {
    program_.emplace(sandbox, environment());
    ASSERT_TRUE(wait_for_port(8000)) << program().transcript();
    auto answer = send(route("settings_post"), {});
    ASSERT_TRUE(answer) << program().transcript();
    ASSERT_EQ(answer->status, 303) << answer->body;
  }

  void TearDown() override {
    program().choose("Quit");
    EXPECT_EQ(program().wait_exit(), 0) << program().transcript();
  }

  struct Route {
    std::string name, method, target, body;
    int status;  // when served
  };

  Route route(const std::string& name) const {
    const std::string settings =
        "printer_host=127.0.0.1&printer_port=" + std::to_string(printer.port()) +
        "&laser_host=127.0.0.1&laser_port=" + std::to_string(laser.port()) + "&machine=";
    const Route routes[] = {
        {"test_mark", "GET", "/test_mark", "", 200},
        {"test_print", "GET", "/test_print", "", 200},
        {"job_post", "POST", "/job", JOB_FORM, 200},
        {"settings_post", "POST", "/settings", settings, 303},
    };
    for (const Route& r : routes) {
      if (r.name == name) return r;
    }
    ADD_FAILURE() << "no route " << name;
    return {};
  }

  std::optional<HttpAnswer> send(const Route& r, Headers headers, std::string source = {}) {
    HttpRequest request;
    request.method = r.method;
    request.target = r.target;
    if (r.method == "POST")
      headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    request.headers = std::move(headers);
    request.body = r.body;
    if (!source.empty()) {
      request.host = source;
      request.source = source;
    }
    std::string error;
    auto answer = http(request, &error);
    EXPECT_TRUE(answer) << r.name << ": " << error;
    return answer;
  }

  std::size_t stored(const std::string& table) const {
    return db_rows(sandbox, "SELECT id FROM " + table).size();
  }

  // The route answers 403 with the short page and logs the refusal.
  void expect_refused(const std::string& name, const Headers& headers) {
    auto answer = send(route(name), headers);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 403);
    EXPECT_NE(answer->body.find("<h1>403 Forbidden</h1>"), std::string::npos) << answer->body;
    EXPECT_TRUE(program().out().wait_for("console warning: route " + name +
                                         " refused a request from another site."))
        << program().transcript();
  }

  // Only the settings of SetUp are stored; nothing was written, printed or marked. A route
  // answers only once its label is written, so an empty printer shows none came later.
  void expect_nothing_done() const {
    EXPECT_EQ(stored("settings"), 1u);
    EXPECT_EQ(stored("jobs"), 0u);
    EXPECT_EQ(files_in(sandbox.data() / "tesk"), 0u);
    EXPECT_EQ(files_in(sandbox.data() / "json"), 0u);
    EXPECT_TRUE(laser.targets().empty());
    EXPECT_TRUE(printer.received().empty());
  }

  Program& program() { return *program_; }
  virtual Program::Environment environment() const { return {}; }

  Sandbox sandbox;
  qor::testing::FakePrinter printer{"127.0.0.1", 0};
  FakeLaserServer laser{{200, "marked"}};
  std::optional<Program> program_;
};

const std::string ROUTES[] = {"test_mark", "test_print", "job_post", "settings_post"};

TEST_F(CrossSite, RequestsOfAnotherSitesPageAreRefusedAndChangeNothing) {
  // The console answers on 127.0.0.1:8000, the Host of every request here.
  const std::pair<std::string, Headers> foreign[] = {
      {"cross-site, as Chromium says to localhost", {{"Sec-Fetch-Site", "cross-site"}}},
      {"a form of another host",
       {{"Origin", "http://evil.example"}, {"Sec-Fetch-Site", "cross-site"}}},
      {"only an origin, as to a network address", {{"Origin", "http://evil.example"}}},
      {"another port of this computer",
       {{"Origin", "http://127.0.0.1:3000"}, {"Sec-Fetch-Site", "same-site"}}},
      {"a null origin", {{"Origin", "null"}}},
  };
  for (const std::string& name : ROUTES) {
    for (const auto& [what, headers] : foreign) {
      SCOPED_TRACE(name + ", " + what);
      expect_refused(name, headers);
    }
  }
  expect_nothing_done();

  // The console's own pages, and plain clients without these headers, are served.
  const std::pair<std::string, Headers> own[] = {
      {"the console's own page",
       {{"Origin", "http://127.0.0.1:8000"}, {"Sec-Fetch-Site", "same-origin"}}},
      {"the script's request", {{"Sec-Fetch-Site", "same-origin"}}},
      {"a typed address", {{"Sec-Fetch-Site", "none"}}},
      {"a plain client", {}},
  };
  for (const std::string& name : ROUTES) {
    for (const auto& [what, headers] : own) {
      SCOPED_TRACE(name + ", " + what);
      auto answer = send(route(name), headers);
      ASSERT_TRUE(answer);
      EXPECT_EQ(answer->status, route(name).status) << answer->body << program().transcript();
    }
  }
  const std::size_t served = std::size(own);
  EXPECT_EQ(stored("settings"), 1 + served);
  EXPECT_EQ(stored("jobs"), served);
  EXPECT_EQ(laser.targets(), std::vector<std::string>(served, "/yo?name=N/A"));
  // One label per test print and per job.
  EXPECT_TRUE(wait_until([&] { return printer.received().size() == 2 * served; }))
      << printer.received().size();
}

// The console reached by names of its own, given in its settings.
class CrossSiteWithHosts : public CrossSite {
 protected:
  Program::Environment environment() const override {
    return {{"QOR_CONSOLE_HOSTS", "console.example, line-pc.plant.example"}};
  }
};

TEST_F(CrossSiteWithHosts, AProxyOnThisComputerMayNameTheHostTheBrowserAskedFor) {
  // A second address on loopback: a peer from it is not a loopback address. Only in a network
  // of the test's own, never on the machine's.
  if (!own_network()) GTEST_SKIP() << "needs a network namespace of its own";
  ASSERT_TRUE(run_command({"ip", "addr", "add", "192.0.2.10/32", "dev", "lo"}));
  const Headers proxied = {{"X-Forwarded-Host", "console.example"},
                           {"Origin", "https://console.example"},
                           {"Sec-Fetch-Site", "same-origin"}};
  for (const std::string name : {"settings_post", "job_post"}) {
    SCOPED_TRACE(name);
    auto answer = send(route(name), proxied);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, route(name).status) << answer->body;
    // From another computer the header is not believed.
    answer = send(route(name), proxied, "192.0.2.10");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 403);
    // The forwarded host, too, must be a name of the console.
    answer = send(route(name), {{"X-Forwarded-Host", "evil.example:8000"},
                                {"Origin", "http://evil.example:8000"},
                                {"Sec-Fetch-Site", "same-origin"}});
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 403);
    // Reached at its network address, the console serves its own pages there.
    answer = send(route(name), {{"Origin", "http://192.0.2.10:8000"}}, "192.0.2.10");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, route(name).status) << answer->body;
  }
  EXPECT_EQ(stored("settings"), 3u);
  EXPECT_EQ(stored("jobs"), 2u);
}

TEST_F(CrossSiteWithHosts, APageRePointedAtThisComputerChangesNothingAndTheNamesOfHostsAreServed) {
  EXPECT_TRUE(program().out().wait_for("console:   hosts: console.example, line-pc.plant.example"))
      << program().transcript();
  // evil.example's own page, its name pointed at this computer: the browser finds its origin
  // and its Host the same.
  const Headers rebound = {{"Host", "evil.example:8000"},
                           {"Origin", "http://evil.example:8000"},
                           {"Sec-Fetch-Site", "same-origin"}};
  for (const std::string& name : ROUTES) {
    SCOPED_TRACE(name);
    expect_refused(name, rebound);
  }
  expect_nothing_done();

  // The console's own pages reached by a name in hosts, in any case and on any port.
  const Headers named[] = {
      {{"Host", "Console.Example:8000"},
       {"Origin", "http://console.example:8000"},
       {"Sec-Fetch-Site", "same-origin"}},
      {{"Host", "line-pc.plant.example"}},
  };
  for (const std::string& name : ROUTES) {
    for (const Headers& headers : named) {
      SCOPED_TRACE(name + ", " + headers.front().second);
      auto answer = send(route(name), headers);
      ASSERT_TRUE(answer);
      EXPECT_EQ(answer->status, route(name).status) << answer->body << program().transcript();
    }
  }
  const std::size_t served = std::size(named);
  EXPECT_EQ(stored("settings"), 1 + served);
  EXPECT_EQ(stored("jobs"), served);
  EXPECT_EQ(laser.targets(), std::vector<std::string>(served, "/yo?name=N/A"));
  EXPECT_TRUE(wait_until([&] { return printer.received().size() == 2 * served; }))
      << printer.received().size();
}

}  // namespace
}  // namespace qor::system_test
