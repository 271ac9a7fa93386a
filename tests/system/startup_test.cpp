// Start-up, the tray menu and shutdown, as an operator meets them.
#include <gtest/gtest.h>

#include <filesystem>

#include "harness.h"
#include "support/fake_printer.h"
#include "tray/tray.h"

namespace qor::system_test {
namespace {

// Copies the tray's embedded icon into a string, byte for byte, so it compares directly with what
// Sandbox::read_file gives back.
std::string icon_bytes() {
  return std::string(reinterpret_cast<const char*>(tray::ICON_BYTES.data()),
                     tray::ICON_BYTES.size());
}

// Starts the program, waits for its tray, chooses "Quit" and gives the exit status.
int start_and_quit(const Sandbox& sandbox, const Program::Environment& environment = {}) {
  Program program(sandbox, environment);
  // EXPECT rather than ASSERT here, because gtest's fatal assertions return from the function and
  // so only work where the return type is void.
  EXPECT_TRUE(program.wait_ready()) << program.transcript();
  program.choose("Quit");
  auto status = program.wait_exit();
  EXPECT_TRUE(status.has_value()) << program.transcript();
  // -1 stands in for a program that gave no exit status, so a caller's comparison with 0 fails
  // instead of reading an empty optional.
  return status.value_or(-1);
}

// "Home", then "Quit" once "Home" has run; the program must end with status 0.
void home_then_quit(Program& program) {
  program.choose("Home");
  // Quit is chosen only after Home's line appears, so Home has surely run before the program ends.
  ASSERT_TRUE(program.out().wait_for("Home ...")) << program.transcript();
  program.choose("Quit");
  EXPECT_EQ(program.wait_exit(), 0) << program.transcript();
}

TEST(Startup, FirstStartWritesTheIconAndLaterStartsLeaveItAlone) {
  Sandbox sandbox;
  const auto icon = sandbox.temp() / "busy.ico";
  EXPECT_EQ(start_and_quit(sandbox), 0);
  EXPECT_EQ(sandbox.read_file(icon), icon_bytes());

  // The first run's write time is kept: a second run that rewrote the file, even with the same
  // bytes, would change it.
  const auto written = std::filesystem::last_write_time(icon);
  EXPECT_EQ(start_and_quit(sandbox), 0);
  EXPECT_EQ(std::filesystem::last_write_time(icon), written);
  EXPECT_EQ(sandbox.read_file(icon), icon_bytes());
}

TEST(Startup, AnIconFileOfOtherContentIsNeitherReadNorRewrittenAndTheMenuWorks) {
  Sandbox sandbox;
  const auto icon = sandbox.temp() / "busy.ico";
  // A file already at the icon path, with content that is not the icon.
  sandbox.write_file(icon, "not an icon");
  Program program(sandbox);
  ASSERT_TRUE(program.wait_ready()) << program.transcript();
  home_then_quit(program);
  EXPECT_EQ(sandbox.read_file(icon), "not an icon");
  // Home still opens the console's address, so the menu works even though the icon file was left
  // as it was.
  EXPECT_EQ(sandbox.opened_urls(), std::vector<std::string>{"http://localhost:8000/"});
}

TEST(Startup, ShowsTheQuotedIconPathBeforeWaiting) {
  Sandbox sandbox;
  Program program(sandbox);
  ASSERT_TRUE(program.wait_ready()) << program.transcript();
  // The expected line holds the canonical form of the icon path, not the sandbox's own spelling of
  // it.
  const auto canonical = std::filesystem::canonical(sandbox.temp() / "busy.ico");
  // Each wait_for gives the index of the matching output line, and the two indices then order the
  // lines.
  const auto fbs = program.out().wait_for("fbs: \"" + canonical.string() + "\"", 0s);
  const auto waiting = program.out().wait_for("Waiting on message!", 0s);
  ASSERT_TRUE(fbs.has_value()) << program.transcript();
  EXPECT_LT(*fbs, *waiting);
  // wait_for also matches lines that only begin with the text, so the whole line is compared here.
  EXPECT_EQ(program.out().all()[*fbs], "fbs: \"" + canonical.string() + "\"");
}

TEST(Startup, HomeOpensPort8000WhereverTheConsoleServes) {
  Sandbox sandbox;
  Program program(sandbox, {{"QOR_CONSOLE_PORT", "8123"}});
  ASSERT_TRUE(program.wait_ready()) << program.transcript();
  ASSERT_TRUE(wait_for_port(8123)) << program.transcript();
  ASSERT_TRUE(program.out().wait_for("console: serving on http://0.0.0.0:8123"))
      << program.transcript();
  // The console answers on its own port, with 404 for a path no route serves.
  HttpRequest request;
  request.target = "/no_such_page";
  request.port = 8123;
  // The request goes to port 8123, the one the environment variable chose.
  auto answer = http(request);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->status, 404);

  home_then_quit(program);
  // Home's address stays on port 8000 even though the console serves on 8123.
  EXPECT_EQ(sandbox.opened_urls(), std::vector<std::string>{"http://localhost:8000/"});
}

TEST(Startup, ABrowserThatFailsIsReportedAndTheTrayGoesOn) {
  Sandbox sandbox;
  sandbox.set_browser_fails(true);
  Program program(sandbox);
  ASSERT_TRUE(program.wait_ready()) << program.transcript();
  program.choose("Home");
  ASSERT_TRUE(program.err().wait_for("error(2): ")) << program.transcript();
  // The index of the error line picks out the whole line, which is then compared in full.
  EXPECT_EQ(program.err().all()[*program.err().wait_for("error(2): ", 0s)],
            "error(2): xdg-open could not open the address (exit status 3)");

  sandbox.set_browser_fails(false);
  home_then_quit(program);
  // Two addresses, because the sandbox records the failed attempt as well as the later one that
  // succeeds.
  EXPECT_EQ(sandbox.opened_urls().size(), 2u);
}

TEST(Startup, MenuChoicesRunInOrderAndUnknownLinesAreIgnored) {
  Sandbox sandbox;
  Program program(sandbox);
  // Chosen before the tray is up: they wait their turn.
  program.choose("Print");
  // A lowercase "home" matches no menu entry and produces no action line.
  program.choose("home");
  program.choose("Home");
  program.choose("Quit");
  // Chosen after Quit, this Home never runs; only one "Home ..." line is expected.
  program.choose("Home");
  EXPECT_EQ(program.wait_exit(), 0) << program.transcript();
  std::vector<std::string> actions;
  for (const auto& line : program.out().all()) {
    if (line == "Print ..." || line == "Home ...") actions.push_back(line);
  }
  EXPECT_EQ(actions, (std::vector<std::string>{"Print ...", "Home ..."})) << program.transcript();
  EXPECT_EQ(sandbox.opened_urls().size(), 1u);
}

TEST(Startup, EndOfInputLeavesTheProgramRunning) {
  Sandbox sandbox;
  Program program(sandbox);
  ASSERT_TRUE(program.wait_ready()) << program.transcript();
  // Closing standard input is not Quit.
  program.close_input();
  // A one-second wait that ends with no status means the program is still running.
  EXPECT_FALSE(program.wait_exit(1s).has_value()) << program.transcript();
}

TEST(Startup, WithPort8000TakenTheConsoleIsAbsentAndTheTrayWorks) {
  // The fake printer serves only to hold port 8000 on all addresses before the program starts.
  qor::testing::FakePrinter holder("0.0.0.0", 8000);
  Sandbox sandbox;
  Program program(sandbox);
  ASSERT_TRUE(program.wait_ready()) << program.transcript();
  ASSERT_TRUE(program.out().wait_for("console error: cannot bind 0.0.0.0:8000: "))
      << program.transcript();
  home_then_quit(program);
  // Home opens the console's address even though no console is serving there.
  EXPECT_EQ(sandbox.opened_urls(), std::vector<std::string>{"http://localhost:8000/"});
}

TEST(Startup, AStartUpFailureEndsTheProgramWithItsMessage) {
  Sandbox sandbox;
  // A single 0xff byte never occurs in UTF-8, so this folder name is not valid text.
  const auto not_text = sandbox.root() / "tmp\xff";
  std::filesystem::create_directories(not_text);
  const std::pair<std::string, std::string> cases[] = {
      {(sandbox.root() / "no such folder").string(),
       "start-up met an error: \"no temporary folder: "},
      {not_text.string(), "the icon path is not valid text"},
  };
  for (const auto& [temp, reported] : cases) {
    SCOPED_TRACE(temp);
    Program program(sandbox, {{"TMPDIR", temp}});
    // Each failure ends the program with status 1, and it does so before the tray's "Waiting on
    // message!" line.
    EXPECT_EQ(program.wait_exit(), 1) << program.transcript();
    EXPECT_TRUE(program.err().wait_for(reported)) << program.transcript();
    EXPECT_FALSE(program.out().wait_for("Waiting on message!", 0s)) << program.transcript();
  }
}

TEST(Startup, TablesThatCannotBeCreatedEndOnlyTheConsole) {
  Sandbox sandbox;
  // A file where the data folder belongs: the database cannot be opened.
  sandbox.write_file(sandbox.data(), "not a folder");
  Program program(sandbox);
  ASSERT_TRUE(program.wait_ready()) << program.transcript();
  ASSERT_TRUE(program.err().wait_for("Not a directory")) << program.transcript();
  home_then_quit(program);
  // The tray ran Home and quit normally, but the console never announced that it was serving.
  EXPECT_FALSE(program.out().wait_for("console: serving on", 0s)) << program.transcript();
}

TEST(Startup, AnInvalidConsoleSettingEndsTheProgramWithStatus1) {
  struct Case {
    std::string name;
    Program::Environment environment;
    std::string console_toml;
    std::string reported;
  };
  // In each case the error output must name the setting at fault, whether it came from a variable
  // or from console.toml.
  const Case cases[] = {
      {"port variable", {{"QOR_CONSOLE_PORT", "eighty"}}, "", "QOR_CONSOLE_PORT"},
      {"log level variable", {{"QOR_CONSOLE_LOG_LEVEL", "chatty"}}, "", "QOR_CONSOLE_LOG_LEVEL"},
      {"unknown key in console.toml", {}, "prot = 8000\n", "unknown setting \"prot\""},
      {"unreadable console.toml", {}, "port = = 1\n", "console.toml"},
      {"hosts variable",
       {{"QOR_CONSOLE_HOSTS", "console.example:8000"}},
       "",
       "QOR_CONSOLE_HOSTS = \"console.example:8000\": \"console.example:8000\" is not a host name"},
      {"hosts in console.toml", {}, "hosts = [\"line pc\"]\n", "hosts: \"line pc\" is not"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox sandbox;
    // An empty console_toml means no file is written, so that case rests on its environment alone.
    if (!c.console_toml.empty())
      sandbox.write_file(sandbox.root() / "console.toml", c.console_toml);
    Program program(sandbox, c.environment);
    EXPECT_EQ(program.wait_exit(), 1) << program.transcript();
    EXPECT_TRUE(program.err().wait_for(c.reported)) << program.transcript();
  }
}

TEST(Startup, ConsoleSettingsFileIsRead) {
  Sandbox sandbox;
  sandbox.write_file(sandbox.root() / "settings.toml", "port = 8124\naddress = \"127.0.0.1\"\n");
  // QOR_CONSOLE_CONFIG names a file other than console.toml, and both its port and its address
  // take effect.
  Program program(sandbox, {{"QOR_CONSOLE_CONFIG", (sandbox.root() / "settings.toml").string()}});
  ASSERT_TRUE(wait_for_port(8124)) << program.transcript();
  EXPECT_TRUE(program.out().wait_for("console: serving on http://127.0.0.1:8124"))
      << program.transcript();
}

}  // namespace
}  // namespace qor::system_test
