// The real program beside a fake control software on 127.0.0.1:8081: the event stream and the
// query interface on the one port, as the machine serves them.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <thread>

#include "harness.h"
#include "store/store.h"
#include "support/fake_http.h"
#include "support/ws_server.h"

namespace qor::system_test {
namespace {

using qor::testing::FakeLaserServer;
using qor::testing::QueryAnswer;
using qor::testing::Reading;
using qor::testing::WebSocketServer;

constexpr std::uint16_t CONTROL_PORT = 8081;
const std::string CONNECTING = "Connecting to ws://127.0.0.1:8081";
// Paced so that the pongs go out until the socket's buffers are full and then wait, as with a
// control software that has stopped reading.
const std::string PING(125, 'p');
constexpr std::size_t PINGS_PER_MILLISECOND = 16;

QueryAnswer control_software_answer(const std::string& target) {
  for (auto [query, body] : {std::pair{"machine_status", qor::testing::SAMPLE_MACHINE_STATUS},
                             {"statistics_job_info", qor::testing::SAMPLE_JOB_INFO},
                             {"statistics_project_info", qor::testing::SAMPLE_PROJECT_INFO},
                             {"statistics_session_info", qor::testing::SAMPLE_SESSION_INFO}}) {
    if (target == "/api/v3/json/query/" + std::string(query)) return {200, std::string(body)};
  }
  return {404, ""};
}

// Points the sandbox's settings at the loopback laser server before the program starts.
void use_laser(const Sandbox& sandbox, std::uint16_t port) {
  ::setenv("HOME", sandbox.home().c_str(), 1);
  ASSERT_TRUE(create_tables().ok());
  ASSERT_TRUE(insert_settings("test", Settings{"127.0.0.1", 9, "127.0.0.1", port, {}}).ok());
}

std::size_t count(const Lines& lines, const std::string& text) {
  std::size_t n = 0;
  for (const auto& line : lines.all()) n += line == text;
  return n;
}

TEST(EventLink, AnswersPingsRunsAContactEndAndQuitsCleanly) {
  Sandbox sandbox;
  FakeLaserServer laser;
  use_laser(sandbox, laser.port());
  WebSocketServer control(CONTROL_PORT);
  control.answer_http(control_software_answer);

  Program program(sandbox);
  ASSERT_TRUE(program.wait_ready()) << program.transcript();
  ASSERT_TRUE(control.wait_for_connections(1, WAIT)) << program.transcript();
  EXPECT_EQ(control.handshakes().at(0).protocol, "qor-event-link");
  ASSERT_TRUE(program.out().wait_for("Waiting for child threads to exit")) << program.transcript();

  control.send_ping("abc");
  ASSERT_TRUE(control.wait_for_received(1, WAIT)) << program.transcript();
  EXPECT_EQ(control.received().at(0), (Message{MessageKind::pong, "abc", {}}));

  control.send_text(R"({"action":"contact_end","error":null})");
  ASSERT_TRUE(laser.wait_for_requests(1)) << program.transcript();
  EXPECT_EQ(laser.targets(), std::vector<std::string>{"/yo?name=CHIP-9"});
  ASSERT_TRUE(program.out().wait_for("d4")) << program.transcript();

  program.choose("Quit");
  EXPECT_EQ(program.wait_exit(), 0) << program.transcript();
  EXPECT_EQ(program.out().all().back(), "exiting.") << program.transcript();
  ASSERT_TRUE(control.wait_for_received(2, WAIT));
  EXPECT_EQ(control.received().back(), (Message{MessageKind::close, "", {}}));
  EXPECT_EQ(program.err().joined(), "") << program.transcript();
}

TEST(EventLink, QuitWithoutTheControlSoftware) {
  Sandbox sandbox;
  Program program(sandbox);
  ASSERT_TRUE(program.wait_ready()) << program.transcript();
  ASSERT_TRUE(program.out().wait_for(CONNECTING)) << program.transcript();
  program.choose("Quit");
  EXPECT_EQ(program.wait_exit(), 0) << program.transcript();
  EXPECT_EQ(program.out().all().back(), "exiting.") << program.transcript();
  EXPECT_EQ(program.out().wait_for("Successfully connected", 0s), std::nullopt);
  EXPECT_EQ(program.err().joined(), "") << program.transcript();
}

TEST(EventLink, QuitDuringThePauseAfterAClose) {
  Sandbox sandbox;
  WebSocketServer control(CONTROL_PORT);
  Program program(sandbox);
  ASSERT_TRUE(program.wait_ready()) << program.transcript();
  ASSERT_TRUE(control.wait_for_connections(1, WAIT)) << program.transcript();
  control.send_close(1001, "restarting");
  // The link lets the connection go once it has read the flag and chosen the pause.
  ASSERT_TRUE(control.wait_for_disconnects(1, WAIT)) << program.transcript();
  program.choose("Quit");
  EXPECT_EQ(program.wait_exit(), 0) << program.transcript();
  EXPECT_EQ(program.out().all().back(), "exiting.") << program.transcript();
  // One more attempt followed, and its connection was closed at once.
  EXPECT_EQ(count(program.out(), CONNECTING), 2u) << program.transcript();
  EXPECT_TRUE(control.wait_for_disconnects(2, WAIT));
  ASSERT_TRUE(control.wait_for_received(2, WAIT));
  const Message close{MessageKind::close, "", {}};
  EXPECT_EQ(control.received(), (std::vector<Message>{close, close}));
}

// The program connected to a control software that floods pings and reads nothing, once the
// pongs have filled the reply channel.
class FloodedLink : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(program.wait_ready()) << program.transcript();
    // The cases ask the console for a page while the write waits.
    ASSERT_TRUE(wait_for_port(8000)) << program.transcript();
    ASSERT_TRUE(control.wait_for_connections(1, WAIT)) << program.transcript();
    control.flood_pings(PING, PINGS_PER_MILLISECOND);
    ASSERT_TRUE(program.err().wait_for("Receive Loop 1: ")) << program.transcript();
  }

  Sandbox sandbox;
  WebSocketServer control{CONTROL_PORT, Reading::off};
  Program program{sandbox};
};

// The pongs to a peer that sends pings and never reads wait on the channel; once it is full the
// connection ends instead of the program growing, and the link connects again.
TEST_F(FloodedLink, APeerThatSendsPingsAndNeverReadsIsCutOff) {
  // The write waiting for room runs out, and the connection ends.
  ASSERT_TRUE(program.err().wait_for("writing timed out")) << program.transcript();
  ASSERT_TRUE(control.wait_for_connections(2, WAIT)) << program.transcript();
  EXPECT_TRUE(control.wait_for_disconnects(1, WAIT));
  auto err = program.err().all();
  ASSERT_GE(err.size(), 2u) << program.transcript();
  EXPECT_EQ(err[0],
            "Receive Loop 1: SendError(\"sending on a full channel: 1024 replies wait for the send "
            "loop\")");
  EXPECT_EQ(err[1], "Send Loop: WriteError {");
  // The program's line comes before its connection, but may reach the harness after it.
  ASSERT_TRUE(program.out().wait_for_count(CONNECTING, 2)) << program.transcript();
  EXPECT_EQ(count(program.out(), CONNECTING), 2u) << program.transcript();

  auto home = http_get("/");
  ASSERT_TRUE(home) << program.transcript();
  EXPECT_EQ(home->status, 200);
  program.choose("Quit");
  EXPECT_EQ(program.wait_exit(), 0) << program.transcript();
  EXPECT_EQ(program.out().all().back(), "exiting.") << program.transcript();
}

// Quit while the write waits for a peer that floods pings and never reads: the program ends at
// once all the same.
TEST_F(FloodedLink, QuitWhileThePeerFloodsPingsAndNeverReads) {
  // The channel is full: the send loop's write is waiting for room.
  auto home = http_get("/");
  ASSERT_TRUE(home) << program.transcript();
  EXPECT_EQ(home->status, 200);

  program.choose("Quit");
  // Well before the write's 5 s bound.
  EXPECT_EQ(program.wait_exit(3s), 0) << program.transcript();
  EXPECT_EQ(program.out().all().back(), "exiting.") << program.transcript();
  EXPECT_TRUE(program.err().wait_for("writing stopped: the connection was shut down", 0s))
      << program.transcript();
  EXPECT_EQ(count(program.out(), CONNECTING), 1u) << program.transcript();
}

}  // namespace
}  // namespace qor::system_test
