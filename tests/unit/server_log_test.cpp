/*
 * Starts a console server with test routes and settings and captures what it writes. Requests must
 * log only warnings and errors, and start-up must print each setting before the serving address.
 * Each request opens its own CapturedOutput, so lines are matched per request. The same requests
 * are sent at log levels normal and off.
 */
#include "console/server_log.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "console/server.h"
#include "platform/platform.h"
#include "support/server_client.h"

namespace qor::console {
namespace {

TEST(ServerLog, WarningsAndErrorsButNoLinePerRequest) {
  struct Case {
    std::string target, content_type, body;
    std::vector<std::string> lines;
  };
  // Each request is paired with the exact lines it must log. Plain successes and a well-formed
  // form log nothing. A form sent as text/plain logs one warning. Malformed or unparseable form
  // bodies log one error each, and a failing route logs its error text.
  const Case cases[] = {
      {"/ok", "", "", {}},
      {"/nothing", "", "", {}},
      {"/job", "", JOB_FORM, {}},
      {"/job",
       "text/plain",
       JOB_FORM,
       {"console warning: Form data does not have form content type."}},
      {"/job", "", "jid=1=2", {"console error: The request's form string was malformed."}},
      {"/job", "", "jid=1", {"console error: The incoming form failed to parse."}},
      {"/fails", "", "", {"console error: route fails failed: no printer"}},
  };
  // At level off the same requests must log nothing, the errors included.
  for (const LogLevel level : {LogLevel::normal, LogLevel::off}) {
    Recorder recorder;
    ServerSettings settings = test_settings();
    settings.log_level = level;
    auto server = start(test_routes(recorder), settings);
    ASSERT_NE(server, nullptr);
    Client client(server->port());
    for (const Case& c : cases) {
      SCOPED_TRACE(c.target + " " + c.body);
      CapturedOutput output;
      const bool form = c.target == "/job";
      std::vector<std::pair<std::string, std::string>> headers;
      // Only /job posts a form. An empty content_type means the standard form type from FORM_TYPE,
      // so the text/plain case is the only override.
      if (form)
        headers.emplace_back("Content-Type",
                             c.content_type.empty() ? FORM_TYPE.second : c.content_type);
      client.send(form ? "POST" : "GET", c.target, c.body, headers);
      EXPECT_EQ(output.lines(), level == LogLevel::off ? std::vector<std::string>{} : c.lines);
    }
  }
}

TEST(ServerLog, StartUpLinesGiveTheSettingsThenTheAddress) {
  auto own_names = platform::host_names();
  ASSERT_TRUE(own_names.ok()) << own_names.message();
  std::string own = own_names->front();
  // Joins this computer's names with ", " as the start-up line lists them; front() needs at least
  // one name.
  for (std::size_t i = 1; i < own_names->size(); ++i) own += ", " + (*own_names)[i];
  // An empty hosts list is logged as "(none)", and a nonempty one is comma-joined in its given
  // order and case.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{}, "console:   hosts: (none)"},
      {{"console.example", "Line-PC"}, "console:   hosts: console.example, Line-PC"},
  };
  for (const auto& [hosts, hosts_line] : cases) {
    SCOPED_TRACE(hosts_line);
    CapturedOutput output;
    ServerSettings settings = test_settings();
    settings.log_level = LogLevel::normal;
    settings.source = "console.toml";
    settings.hosts = hosts;
    auto server = start({}, settings);
    ASSERT_NE(server, nullptr);
    // The port line shows the configured 0, while the last line shows the port actually bound,
    // read back from server->port().
    EXPECT_EQ(output.lines(),
              (std::vector<std::string>{
                  "console: settings from console.toml",
                  "console:   address: 127.0.0.1",
                  "console:   port: 0",
                  "console:   workers: 4",
                  "console:   keep-alive: 5 s",
                  "console:   read and write time-outs: 5 s",
                  "console:   form limit: 32768 bytes",
                  "console:   log level: normal",
                  hosts_line,
                  "console:   this computer's host names: " + own,
                  "console: serving on http://127.0.0.1:" + std::to_string(server->port()),
              }));
  }
}

}  // namespace
}  // namespace qor::console
