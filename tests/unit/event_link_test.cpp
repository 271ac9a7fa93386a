#include "link/event_link.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include "link/contact_end.h"
#include "store/store.h"
#include "support/capture.h"
#include "support/fake_http.h"
#include "support/recording.h"
#include "support/temp_home.h"
#include "support/ws_server.h"

namespace qor {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::CapturedOutput;
using testing::WebSocketServer;

const std::string PING_PAYLOAD("\x01\x02\x03", 3);

// Stands in for the contact-end handling: records when each run started and ended.
class RecordedJob {
 public:
  explicit RecordedJob(std::chrono::milliseconds takes = 0ms, Status outcome = {})
      : takes_(takes), outcome_(std::move(outcome)) {}

  ContactEndJob job() {
    return [this] {
      auto start = Clock::now();
      {
        std::lock_guard guard(lock_);
        starts_.push_back(start);
      }
      std::this_thread::sleep_for(takes_);
      std::lock_guard guard(lock_);
      ends_.push_back(Clock::now());
      return outcome_;
    };
  }
  std::size_t started() {
    std::lock_guard guard(lock_);
    return starts_.size();
  }
  std::size_t ended() {
    std::lock_guard guard(lock_);
    return ends_.size();
  }
  std::vector<Clock::time_point> starts() {
    std::lock_guard guard(lock_);
    return starts_;
  }
  std::vector<Clock::time_point> ends() {
    std::lock_guard guard(lock_);
    return ends_;
  }

 private:
  std::chrono::milliseconds takes_;
  Status outcome_;
  std::mutex lock_;
  std::vector<Clock::time_point> starts_;
  std::vector<Clock::time_point> ends_;
};

std::size_t count_entries(const char* folder) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder)) ++n;
  return n;
}

class EventLink : public ::testing::Test {
 protected:
  void SetUp() override { testing::reset_desktop(); }
  void TearDown() override { quit(); }

  void start(EventLinkOptions options) {
    running = true;
    supervisor = std::thread([this, options] { event_link_supervisor(running, options); });
  }
  EventLinkOptions options(std::chrono::milliseconds pause = 20ms) {
    return EventLinkOptions{server.url(), pause, job.job()};
  }
  void connect() { connect_with(job); }
  void connect_with(RecordedJob& recorded) {
    auto settings = options();
    settings.contact_end = recorded.job();
    start(settings);
    ASSERT_TRUE(server.wait_for_connections(1));
    ASSERT_TRUE(output.wait_out("Waiting for child threads to exit"));
  }
  // Clears `running`, as "Quit" does, and waits for the thread and its last line.
  void quit() {
    running = false;
    if (!supervisor.joinable()) return;
    supervisor.join();
    EXPECT_TRUE(output.wait_out("exiting."));
  }
  // Every message sent before this has been handled once the ping's pong is back.
  void round_trip(const std::string& payload = "sync") {
    std::size_t before = server.received().size();
    server.send_ping(payload);
    ASSERT_TRUE(server.wait_for_received(before + 1));
    ASSERT_EQ(server.received().back(), (Message{MessageKind::pong, payload, {}}));
  }

  CapturedOutput output;
  WebSocketServer server;
  RecordedJob job;
  std::atomic<bool> running{false};
  std::thread supervisor;
};

TEST_F(EventLink, AnswersAPingWithItsBytes) {
  connect();
  EXPECT_EQ(server.handshakes().at(0).protocol, EVENT_LINK_PROTOCOL);
  EXPECT_EQ(EVENT_LINK_PROTOCOL.size(), 14u);
  server.send_ping(PING_PAYLOAD);
  ASSERT_TRUE(server.wait_for_received(1));
  EXPECT_EQ(server.received(), (std::vector<Message>{{MessageKind::pong, PING_PAYLOAD, {}}}));
  std::vector<std::string> lines = {"Connecting to " + server.url(), "Successfully connected",
                                    "Waiting for child threads to exit"};
  EXPECT_EQ(output.out_lines(), lines);
}

TEST_F(EventLink, AnswersACloseWithoutPayloadAndConnectsAgainAfterThePause) {
  start(options(RECONNECT_PAUSE));
  ASSERT_TRUE(server.wait_for_connections(1));
  auto closed_at = Clock::now();
  server.send_close(4001, "shift ends");
  ASSERT_TRUE(server.wait_for_received(1));
  EXPECT_EQ(server.received(), (std::vector<Message>{{MessageKind::close, "", {}}}));
  ASSERT_TRUE(server.wait_for_disconnects(1));
  ASSERT_TRUE(output.wait_out("Connecting to ", 2));
  EXPECT_GE(Clock::now() - closed_at, RECONNECT_PAUSE);
  ASSERT_TRUE(server.wait_for_connections(2));
  EXPECT_EQ(output.err(), "");
}

TEST_F(EventLink, RunsTheJobOnlyForContactEnds) {
  struct Row {
    std::string text;
    bool contact_end;
  } rows[] = {
      {"contact_end", false},
      {"[\"contact_end\"]", false},
      {"\"contact_end\"", false},
      {"{\"action\":\"Contact_End\"}", false},
      {"{\"action\":\"contact_end \"}", false},
      {"{\"action\":\" contact_end\"}", false},
      {"{\"action\":[\"contact_end\"]}", false},
      {"{\"Action\":\"contact_end\"}", false},
      {"{\"action\":\"contact_end\"", false},
      {"{\"action\":\"contact_end\"} x", false},
      {"{\"action\":\"contact_end\",\"error\":\"jam\"}", false},
      {"{\"action\":\"contact_end\",\"error\":\"\"}", false},
      {"{\"action\":\"contact_end\"}", true},
      {"{\"action\":\"contact_end\",\"error\":null}", true},
      {"{\"action\":\"contact_end\",\"error\":0}", true},
      {"{\"action\":\"contact_end\",\"error\":false}", true},
      {"{\"action\":\"contact_end\",\"error\":{\"code\":\"x\"}}", true},
      {" {\"machine\":7,\"action\":\"contact_end\"}\n", true},
  };
  connect();
  std::size_t expected = 0;
  for (const auto& row : rows) {
    server.send_text(row.text);
    round_trip();
    if (row.contact_end) ++expected;
    EXPECT_EQ(job.ended(), expected) << row.text;
  }
  EXPECT_EQ(output.err(), "");
  EXPECT_EQ(output.out_count("Waiting"), 1u);
}

TEST_F(EventLink, IgnoresBinaryMessagesAndUnaskedPongs) {
  connect();
  server.send_binary("{\"action\":\"contact_end\"}");
  server.send_pong("unasked");
  round_trip();
  EXPECT_EQ(job.started(), 0u);
  EXPECT_EQ(server.received().size(), 1u);  // only the pong of the round trip
  EXPECT_EQ(output.err(), "");
}

TEST_F(EventLink, HandlesContactEndsOneAfterTheOther) {
  RecordedJob slow(150ms);
  connect_with(slow);
  server.send_text("{\"action\":\"contact_end\"}");
  server.send_text("{\"action\":\"contact_end\"}");
  round_trip();
  // The pong came only after both jobs, and the second began after the first had ended.
  ASSERT_EQ(slow.ended(), 2u);
  EXPECT_GE(slow.starts()[1], slow.ends()[0]);
}

TEST_F(EventLink, ReportsAFailedJobAndReadsOn) {
  RecordedJob failing(0ms, fail("no payload"));
  connect_with(failing);
  server.send_text("{\"action\":\"contact_end\"}");
  round_trip();
  ASSERT_TRUE(output.wait_err("error(00): "));
  EXPECT_EQ(output.err(), "error(00): no payload\n");
  EXPECT_EQ(testing::shown_messages(), (std::vector<std::string>{"error(00): no payload"}));
}

// The whole road on one port, as the control software serves it: the event, then the queries.
TEST_F(EventLink, AContactEndFromTheStreamNotifiesTheLaserServer) {
  testing::TempHome home;
  testing::FakeLaserServer laser;
  ASSERT_TRUE(create_tables().ok());
  ASSERT_TRUE(
      insert_settings("test", Settings{"127.0.0.1", 9, "127.0.0.1", laser.port(), {}}).ok());
  server.answer_http([](const std::string& target) {
    for (auto [query, body] : {std::pair{"machine_status", testing::SAMPLE_MACHINE_STATUS},
                               {"statistics_job_info", testing::SAMPLE_JOB_INFO},
                               {"statistics_project_info", testing::SAMPLE_PROJECT_INFO},
                               {"statistics_session_info", testing::SAMPLE_SESSION_INFO}}) {
      if (target == "/api/v3/json/query/" + std::string(query)) {
        return testing::QueryAnswer{200, std::string(body)};
      }
    }
    return testing::QueryAnswer{404, ""};
  });
  auto settings = options();
  std::uint16_t port = server.port();
  settings.contact_end = [port] { return run_contact_end({{"127.0.0.1", port}, 10ms}); };
  start(settings);
  ASSERT_TRUE(server.wait_for_connections(1));
  server.send_text("{\"action\":\"contact_end\",\"error\":null}");
  ASSERT_TRUE(laser.wait_for_requests(1));
  EXPECT_EQ(laser.targets(), std::vector<std::string>{"/yo?name=CHIP-9"});
  EXPECT_EQ(server.http_targets().size(), 4u);
  ASSERT_TRUE(output.wait_out("d4"));
  round_trip();
  EXPECT_EQ(LAST_CHIP.read(), "CHIP-9");
  EXPECT_EQ(output.err(), "");
}

TEST_F(EventLink, ReportsADroppedConnectionAndConnectsAgain) {
  connect();
  server.drop();
  ASSERT_TRUE(output.wait_err("Receive Loop 0: "));
  ASSERT_TRUE(server.wait_for_connections(2));
  // The debug form spreads over several lines.
  auto err = output.err_lines();
  ASSERT_GE(err.size(), 3u);
  EXPECT_EQ(err[0], "Receive Loop 0: ReadError {");
  EXPECT_EQ(err[1], "    detail: \"the connection ended without a close frame\",");
  EXPECT_EQ(err[2], "}");
  EXPECT_EQ(output.err_count("Send Loop"), 0u);
  round_trip();
}

TEST_F(EventLink, TriesAgainAndAgainWithoutTheControlSoftware) {
  std::string url = server.url();
  server.stop();
  start(EventLinkOptions{url, 20ms, job.job()});
  ASSERT_TRUE(output.wait_out("Connecting to ", 3));
  quit();
  for (const auto& line : output.out_lines()) {
    if (line != "exiting.") {
      EXPECT_EQ(line, "Connecting to " + url);
    }
  }
  EXPECT_EQ(output.out_lines().back(), "exiting.");
  EXPECT_EQ(output.err(), "");
  EXPECT_TRUE(testing::shown_messages().empty());
}

TEST_F(EventLink, QuitWhileConnectedClosesTheConnection) {
  connect();
  quit();
  EXPECT_EQ(output.out_lines().back(), "exiting.");
  EXPECT_EQ(output.out_count("Connecting to "), 1u);
  ASSERT_TRUE(server.wait_for_received(1));
  EXPECT_EQ(server.received(), (std::vector<Message>{{MessageKind::close, "", {}}}));
  EXPECT_TRUE(server.wait_for_disconnects(1));
  EXPECT_EQ(output.err(), "");
}

TEST_F(EventLink, QuitLetsAContactEndJobFinishFirst) {
  RecordedJob slow(300ms);
  connect_with(slow);
  server.send_text("{\"action\":\"contact_end\"}");
  server.send_text("{\"action\":\"contact_end\"}");
  for (int i = 0; i < 500 && slow.started() == 0; ++i) std::this_thread::sleep_for(2ms);
  ASSERT_EQ(slow.started(), 1u);
  quit();
  // The job under way ended; the one queued behind it never ran.
  EXPECT_EQ(slow.ended(), 1u);
  EXPECT_EQ(slow.started(), 1u);
  EXPECT_EQ(output.out_lines().back(), "exiting.");
}

TEST_F(EventLink, QuitDuringThePauseMakesOneMoreAttempt) {
  start(options(500ms));
  ASSERT_TRUE(server.wait_for_connections(1));
  server.send_close(1000, "");
  ASSERT_TRUE(server.wait_for_disconnects(1));
  std::this_thread::sleep_for(150ms);
  quit();  // in the pause
  EXPECT_EQ(output.out_count("Connecting to "), 2u);
  EXPECT_EQ(output.out_lines().back(), "exiting.");
  // The connection opened after the flag was cleared was closed again at once.
  EXPECT_TRUE(server.wait_for_disconnects(2));
  EXPECT_EQ(server.connections(), 2u);
}

TEST_F(EventLink, SurvivesFiftyRestartsWithoutKeepingThreadsOrDescriptors) {
#ifdef _WIN32
  GTEST_SKIP() << "threads and descriptors are counted in /proc";
#endif
  connect();
  std::size_t threads = count_entries("/proc/self/task");
  std::size_t descriptors = count_entries("/proc/self/fd");
  for (std::size_t restart = 1; restart <= 50; ++restart) {
    server.stop();
    server.start();
    ASSERT_TRUE(server.wait_for_connections(restart + 1)) << "restart " << restart;
    ASSERT_TRUE(output.wait_out("Waiting for child threads to exit", restart + 1));
  }
  round_trip();
  EXPECT_EQ(count_entries("/proc/self/task"), threads);
  EXPECT_EQ(count_entries("/proc/self/fd"), descriptors);
}

TEST(ReplyChannel, KeepsOrderAndClosesWithEitherEnd) {
  auto [sender, receiver] = reply_channel();
  ASSERT_TRUE(sender.send({MessageKind::pong, "1", {}}).ok());
  ASSERT_TRUE(sender.send({MessageKind::close, "", {}}).ok());
  { auto gone = std::move(sender); }
  // What was queued before the sending end went is still received, in order.
  EXPECT_EQ(receiver.receive()->payload, "1");
  EXPECT_EQ(receiver.receive()->kind, MessageKind::close);
  EXPECT_FALSE(receiver.receive().ok());

  auto [second_sender, second_receiver] = reply_channel();
  { auto gone = std::move(second_receiver); }
  EXPECT_FALSE(second_sender.send({MessageKind::pong, "x", {}}).ok());
}

TEST(ReplyChannel, AWaitingReceiverWakesForAMessage) {
  auto [sender, receiver] = reply_channel();
  std::thread later([&sender = sender] {
    std::this_thread::sleep_for(20ms);
    (void)sender.send({MessageKind::pong, "late", {}});
  });
  auto got = receiver.receive();
  later.join();
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->payload, "late");
}

}  // namespace
}  // namespace qor
