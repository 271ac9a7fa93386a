/*
 * Checks load_server_settings, which builds ServerSettings from defaults, then a TOML file named
 * by QOR_CONSOLE_CONFIG, then QOR_CONSOLE_ variables that override the file setting by setting.
 * The fixture gives each test a fresh temporary folder for the file. It also holds a map that load
 * hands to the loader as its environment lookup, so no real variable is read or changed. Tests
 * cover defaults, override order, host list syntax, and the text of errors for bad values and bad
 * files.
 */
#include "console/server_settings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace qor::console {
namespace {

// The server's own settings, from a file and an environment the test writes.
class ServerSettingsTest : public ::testing::Test {
 protected:
  // The folder name joins the run's random seed and the test's name, so tests and repeated runs
  // get separate folders; TearDown removes it with everything inside.
  void SetUp() override {
    folder_ =
        std::filesystem::temp_directory_path() /
        ("server_settings_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
         "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(folder_);
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  // Always writes the same console.toml, so each call replaces the last file; it returns the path
  // to put in QOR_CONSOLE_CONFIG.
  std::string write_config(std::string_view text) {
    auto file = folder_ / "console.toml";
    std::ofstream(file) << text;
    return file.string();
  }
  Result<ServerSettings> load() {
    // Names missing from environment_ give std::nullopt, which the loader can tell apart from a
    // variable set to an empty string.
    return load_server_settings([this](std::string_view name) -> std::optional<std::string> {
      auto found = environment_.find(std::string(name));
      if (found == environment_.end()) return std::nullopt;
      return found->second;
    });
  }

  std::filesystem::path folder_;
  std::map<std::string, std::string> environment_;
};

TEST_F(ServerSettingsTest, DefaultsWithoutFileOrVariables) {
  // A config path to a file that does not exist is not an error: every setting keeps its default.
  environment_["QOR_CONSOLE_CONFIG"] = (folder_ / "absent.toml").string();
  auto settings = load();
  ASSERT_TRUE(settings.ok()) << settings.message();
  EXPECT_EQ(settings->address, "0.0.0.0");
  EXPECT_EQ(settings->port, 8000);
  // Default workers are twice the hardware thread count, taken as at least 1 because
  // hardware_concurrency may report 0.
  EXPECT_EQ(settings->workers, std::max(1u, std::thread::hardware_concurrency()) * 2);
  EXPECT_EQ(settings->keep_alive, std::chrono::seconds(5));
  EXPECT_EQ(settings->timeout, std::chrono::seconds(5));
  EXPECT_EQ(settings->form_limit, 32768u);
  EXPECT_EQ(settings->log_level, LogLevel::normal);
  EXPECT_TRUE(settings->hosts.empty());
}

TEST_F(ServerSettingsTest, FileThenVariables) {
  // keep_alive = 0 is accepted, while QOR_CONSOLE_TIMEOUT = 0 is refused in a later test, so zero
  // is valid for keep-alive only.
  environment_["QOR_CONSOLE_CONFIG"] = write_config(
      "address = \"127.0.0.1\"\nport = 9000\nworkers = 3\nkeep_alive = 0\ntimeout = 7\n"
      "form_limit = 1024\nlog_level = \"critical\"\n");
  // Port and address come from the variables while the rest stay as the file gave them, so
  // variables override one setting at a time.
  environment_["QOR_CONSOLE_PORT"] = "9100";
  environment_["QOR_CONSOLE_ADDRESS"] = "::1";
  auto settings = load();
  ASSERT_TRUE(settings.ok()) << settings.message();
  EXPECT_EQ(settings->address, "::1");
  EXPECT_EQ(settings->port, 9100);
  EXPECT_EQ(settings->workers, 3u);
  EXPECT_EQ(settings->keep_alive, std::chrono::seconds(0));
  EXPECT_EQ(settings->timeout, std::chrono::seconds(7));
  EXPECT_EQ(settings->form_limit, 1024u);
  EXPECT_EQ(settings->log_level, LogLevel::critical);
}

// 253 characters in labels of at most 63.
const std::string LONGEST_HOST_NAME = std::string(63, 'a') + "." + std::string(63, 'b') + "." +
                                      std::string(63, 'c') + "." + std::string(61, 'd');

TEST_F(ServerSettingsTest, HostsAreAListInTheFileAndCommaSeparatedInTheVariable) {
  using Hosts = std::vector<std::string>;
  struct Case {
    std::string file;                     // empty: no file
    std::optional<std::string> variable;  // QOR_CONSOLE_HOSTS
    Hosts hosts;
  };
  // In the file, hosts may be a TOML list or one comma-separated text. Spaces and tabs around each
  // name are trimmed and letter case is kept. An empty or blank variable gives an empty list and
  // still replaces the file's list. Labels of 63 characters and the 253-character name are the
  // largest accepted.
  const Case cases[] = {
      {"hosts = [\"console.example\", \"Line-PC\"]\n", {}, {"console.example", "Line-PC"}},
      {"hosts = \"console.example, line-pc\"\n", {}, {"console.example", "line-pc"}},
      {"hosts = []\n", {}, {}},
      {"", "console.example,line-pc", {"console.example", "line-pc"}},
      {"", " console.example , line-pc\t", {"console.example", "line-pc"}},
      {"", "line-pc", {"line-pc"}},
      {"", "192.0.2.10", {"192.0.2.10"}},
      {"", "a-1.b2.example", {"a-1.b2.example"}},
      {"", LONGEST_HOST_NAME, {LONGEST_HOST_NAME}},
      {"", std::string(63, 'a'), {std::string(63, 'a')}},
      {"", "", {}},
      {"", "  ", {}},
      // The variable's list stands in place of the file's, an empty one too.
      {"hosts = [\"console.example\"]\n", "line-pc", {"line-pc"}},
      {"hosts = [\"console.example\"]\n", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file + " / " + c.variable.value_or("(unset)"));
    environment_.clear();
    environment_["QOR_CONSOLE_CONFIG"] =
        c.file.empty() ? (folder_ / "absent.toml").string() : write_config(c.file);
    if (c.variable) environment_["QOR_CONSOLE_HOSTS"] = *c.variable;
    auto settings = load();
    ASSERT_TRUE(settings.ok()) << settings.message();
    EXPECT_EQ(settings->hosts, c.hosts);
  }
}

TEST_F(ServerSettingsTest, InvalidSettingsNameTheSettingAndTheReason) {
  struct Case {
    std::string variable, value, expected;
  };
  // Most cases match the full NAME = "value": reason text, while shorter ones match only part,
  // since find looks for a substring. Host names are refused for a port or scheme, empty items
  // from doubled or trailing commas, spaces, underscores, hyphens at a label's ends, empty labels
  // or a trailing dot, wildcards, brackets and non-ASCII bytes. They are also refused for a
  // 64-character label or 254 characters in all.
  const Case cases[] = {
      {"QOR_CONSOLE_PORT", "65536", "QOR_CONSOLE_PORT = \"65536\": not a port number"},
      {"QOR_CONSOLE_PORT", "80x", "QOR_CONSOLE_PORT = \"80x\": not a port number"},
      {"QOR_CONSOLE_PORT", "", "QOR_CONSOLE_PORT = \"\": not a port number"},
      {"QOR_CONSOLE_PORT", "-1", "not a port number"},
      {"QOR_CONSOLE_PORT", " 80", "not a port number"},
      {"QOR_CONSOLE_ADDRESS", "localhost", "QOR_CONSOLE_ADDRESS = \"localhost\": not an IPv4"},
      {"QOR_CONSOLE_WORKERS", "0", "QOR_CONSOLE_WORKERS = \"0\": not a number of worker threads"},
      {"QOR_CONSOLE_KEEP_ALIVE", "5s", "QOR_CONSOLE_KEEP_ALIVE = \"5s\": not a number of seconds"},
      {"QOR_CONSOLE_TIMEOUT", "0", "QOR_CONSOLE_TIMEOUT = \"0\": not a number of seconds"},
      {"QOR_CONSOLE_FORM_LIMIT", "32 KiB",
       "QOR_CONSOLE_FORM_LIMIT = \"32 KiB\": not a number of bytes"},
      {"QOR_CONSOLE_LOG_LEVEL", "loud", "QOR_CONSOLE_LOG_LEVEL = \"loud\": not a log level"},
      {"QOR_CONSOLE_HOSTS", "console.example:8000",
       "QOR_CONSOLE_HOSTS = \"console.example:8000\": \"console.example:8000\" is not a host "
       "name (letters, digits and \"-\" in labels separated by \".\", without a port)"},
      {"QOR_CONSOLE_HOSTS", "a.example,,b", "\"\" is not a host name"},
      {"QOR_CONSOLE_HOSTS", "a.example,", "\"\" is not a host name"},
      {"QOR_CONSOLE_HOSTS", "line pc", "\"line pc\" is not a host name"},
      {"QOR_CONSOLE_HOSTS", "a.example line-pc", "\"a.example line-pc\" is not a host name"},
      {"QOR_CONSOLE_HOSTS", "line_pc", "\"line_pc\" is not a host name"},
      {"QOR_CONSOLE_HOSTS", "-line", "\"-line\" is not a host name"},
      {"QOR_CONSOLE_HOSTS", "line-", "\"line-\" is not a host name"},
      {"QOR_CONSOLE_HOSTS", "a..example", "\"a..example\" is not a host name"},
      {"QOR_CONSOLE_HOSTS", ".example", "\".example\" is not a host name"},
      {"QOR_CONSOLE_HOSTS", "console.example.", "\"console.example.\" is not a host name"},
      {"QOR_CONSOLE_HOSTS", "http://console.example", "\"http://console.example\" is not"},
      {"QOR_CONSOLE_HOSTS", "*.example", "\"*.example\" is not a host name"},
      {"QOR_CONSOLE_HOSTS", "[::1]", "\"[::1]\" is not a host name"},
      {"QOR_CONSOLE_HOSTS", "caf\xc3\xa9.example", "is not a host name"},
      {"QOR_CONSOLE_HOSTS", std::string(64, 'a'), "is not a host name"},
      {"QOR_CONSOLE_HOSTS", LONGEST_HOST_NAME + "a", "is not a host name"},
  };
  environment_["QOR_CONSOLE_CONFIG"] = (folder_ / "absent.toml").string();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variable + "=" + c.value);
    // The environment is restored after each load, so one bad variable cannot leak into the next
    // case.
    auto saved = environment_;
    environment_[c.variable] = c.value;
    auto settings = load();
    environment_ = saved;
    ASSERT_FALSE(settings.ok());
    EXPECT_NE(settings.message().find(c.expected), std::string::npos) << settings.message();
  }
}

TEST_F(ServerSettingsTest, BadFilesNameTheFileAndTheProblem) {
  // File values fail with the same key = "value": reason form as variables. A TOML table header is
  // reported as an unknown setting under its table name. A syntax error gives its line, and lists
  // holding non-texts or nested lists are refused.
  const std::pair<std::string, std::string> cases[] = {
      {"prot = 8000\n", "unknown setting \"prot\""},
      {"[console]\nport = 8000\n", "unknown setting \"console\""},
      {"port = 70000\n", "port = \"70000\": not a port number"},
      {"port = 1.5\n", "port: not a number or a text"},
      {"port = \n", "line 1"},
      {"hosts = [\"console.example:8000\"]\n",
       "hosts: \"console.example:8000\" is not a host name (letters, digits"},
      {"hosts = \"a.example,,b\"\n", "hosts = \"a.example,,b\": \"\" is not a host name"},
      {"hosts = [\"a.example\", 1]\n", "hosts: not a list of texts"},
      {"hosts = [[\"a.example\"]]\n", "hosts: not a list of texts"},
      {"hosts = 5\n", "hosts: not a text or a list of texts"},
      {"port = [8000]\n", "port: not a number or a text"},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    const std::string file = write_config(text);
    environment_["QOR_CONSOLE_CONFIG"] = file;
    auto settings = load();
    ASSERT_FALSE(settings.ok());
    // Every message must name the file's path as well as the problem.
    EXPECT_NE(settings.message().find(file), std::string::npos) << settings.message();
    EXPECT_NE(settings.message().find(expected), std::string::npos) << settings.message();
  }
  // A folder where the file should be cannot be read.
  environment_["QOR_CONSOLE_CONFIG"] = folder_.string();
  // A folder given as the config path must fail, not count as a missing file that falls back to
  // defaults.
  EXPECT_FALSE(load().ok());
}

}  // namespace
}  // namespace qor::console
