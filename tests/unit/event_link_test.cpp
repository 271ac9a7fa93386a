#include "link/event_link.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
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
// The longest a ping may carry, so that a flood fills the socket buffers soon.
const std::string FLOOD_PAYLOAD(125, 'p');
const std::string FULL_CHANNEL = "sending on a full channel: 1024 replies wait for the send loop";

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
        changed_.notify_all();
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
  bool wait_started(std::size_t count) {
    std::unique_lock guard(lock_);
    return changed_.wait_for(guard, WebSocketServer::WAIT, [&] { return starts_.size() >= count; });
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
  std::condition_variable changed_;
  std::vector<Clock::time_point> starts_;
  std::vector<Clock::time_point> ends_;
};

std::size_t count_entries(const char* folder) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder)) ++n;
  return n;
}

// Whether the folder's entries come down to `most` within a few seconds. Another thread may be
// closing a descriptor at the moment of a count (the test server's, a connection's end), so one
// count can be off by a few either way; one kept per restart would stay for good.
bool settles_at_most(const char* folder, std::size_t most) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (count_entries(folder) > most) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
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
    stop_event_link(running);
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

// A byte that can never be valid UTF-8 ends the connection at the frame that holds it, as any
// bad frame does. The message's last frame is never sent, so the failure did not wait for it.
TEST_F(EventLink, FailsATextAtTheFrameThatHoldsABadByte) {
  connect();
  server.send_text_frame("{\"action\":", false);
  server.send_text_frame("\"contact\xff", false);
  ASSERT_TRUE(output.wait_err("Receive Loop 0: "));
  ASSERT_TRUE(server.wait_for_received(1));
  EXPECT_EQ(server.received(), (std::vector<Message>{{MessageKind::close, "", {}}}));
  auto err = output.err_lines();
  ASSERT_GE(err.size(), 3u);
  EXPECT_EQ(err[0], "Receive Loop 0: ReadError {");
  EXPECT_EQ(err[1], "    detail: \"protocol error: a text message that is not UTF-8\",");
  EXPECT_EQ(err[2], "}");
  EXPECT_EQ(output.err_count("Send Loop"), 0u);
  ASSERT_TRUE(server.wait_for_connections(2));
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
  ASSERT_TRUE(slow.wait_started(1));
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
  // The link lets the connection go once it has read the flag and chosen the pause.
  ASSERT_TRUE(server.wait_for_disconnects(1));
  quit();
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
  EXPECT_TRUE(settles_at_most("/proc/self/fd", descriptors))
      << count_entries("/proc/self/fd") << " descriptors open, " << descriptors << " before";
}

// The test peer itself: its end stops a write that waits for a client that reads nothing, so
// that the cases below end with it. Closing the socket alone leaves that write waiting on some
// systems (wine) until TCP gives up.
TEST(NeverReadingPeer, EndsAtOnceWhileItsWriteWaitsForRoom) {
  auto peer = std::make_unique<WebSocketServer>(0, testing::Reading::off);
  auto connected = WebSocketClient::connect(peer->url(), EVENT_LINK_PROTOCOL);
  ASSERT_TRUE(connected.ok()) << connected.message();
  std::optional<WebSocketClient> client(std::move(*connected));
  ASSERT_TRUE(peer->wait_for_connections(1));
  // Far more than the sockets' buffers hold: once started, this write waits for room for good.
  peer->send_binary(std::string(64 * 1024 * 1024, 'x'));
  ASSERT_EQ(peer->frames_sent(), 0u);
  auto ended = std::async(std::launch::async, [&peer] { peer.reset(); });
  EXPECT_EQ(ended.wait_for(15s), std::future_status::ready);
  // Should it wait on, the client's close ends the write.
  client.reset();
}

// Slow enough for the send loop to keep up even under the sanitizers, until the socket's
// buffers are full: a few hundred pongs here, some 4 MB of them where the peer cannot keep the
// client's send buffer small (wine).
constexpr std::size_t PACED_FLOOD = 16;

// A server that sends pings and reads none of the pongs.
class FloodingPeer : public EventLink {
 protected:
  void flood(std::size_t per_millisecond) {
    start(EventLinkOptions{peer.url(), 20ms, job.job()});
    ASSERT_TRUE(peer.wait_for_connections(1));
    ASSERT_TRUE(output.wait_out("Waiting for child threads to exit"));
    peer.flood_pings(FLOOD_PAYLOAD, per_millisecond);
    // Where the send buffer stays large and the link is slow (wine), the system may first grow
    // the socket's buffers to megabytes of pongs.
    ASSERT_TRUE(output.wait_err("Receive Loop 1: ", 1, 90s));
  }

  WebSocketServer peer{0, testing::Reading::off};
};

// Pings as fast as they go out: the channel fills, and the connection ends.
TEST_F(FloodingPeer, EndsTheConnectionOnceTheChannelIsFull) {
  flood(0);
  ASSERT_TRUE(peer.wait_for_connections(2, WEBSOCKET_WRITE_BOUND + 15s));
  EXPECT_TRUE(peer.wait_for_disconnects(1));
  // Both loops have ended before the second connection, but their lines reach us in their own
  // time.
  ASSERT_TRUE(output.wait_err("Send Loop: ")) << output.err();
  auto err = output.err_lines();
  ASSERT_GE(err.size(), 2u) << output.err();
  EXPECT_EQ(err[0], "Receive Loop 1: SendError(\"" + FULL_CHANNEL + "\")");
  // The pongs on the full channel are more than the peer's small buffers take, so the waiting
  // write runs out; where the peer cannot keep the client's send buffer small (wine), they may
  // still fit, and the send loop ends with the channel.
  EXPECT_TRUE(err[1] ==
                  "Send Loop: RecvError(\"receiving on a closed channel: the receive loop has "
                  "ended\")" ||
              err[1] == "Send Loop: WriteError {")
      << output.err();
}

// Paced pings are answered until the socket's buffers are full; then the write waits for room
// and the pongs pile up on the channel until it is full.
TEST_F(FloodingPeer, QuitEndsAWaitingWriteAtOnce) {
  flood(PACED_FLOOD);
  quit();
  EXPECT_EQ(output.out_lines().back(), "exiting.");
  ASSERT_TRUE(output.wait_err("}"));
  // Ended by the shut-down, not by the write's own bound, which would say "timed out".
  std::vector<std::string> err = {
      "Receive Loop 1: SendError(\"" + FULL_CHANNEL + "\")",
      "Send Loop: WriteError {",
      "    detail: \"writing stopped: the connection was shut down\",",
      "}",
  };
  EXPECT_EQ(output.err_lines(), err);
  EXPECT_EQ(peer.connections(), 1u);
}

// The send loop on its own, writing large messages to a server that reads nothing.
TEST(SendLoop, AWriteThatRunsOutEndsTheLoop) {
  CapturedOutput output;
  WebSocketServer server(0, testing::Reading::off);
  auto client = WebSocketClient::connect(server.url(), EVENT_LINK_PROTOCOL);
  ASSERT_TRUE(client.ok()) << client.message();
  auto [reader, writer] = std::move(*client).split();
  auto [sender, receiver] = reply_channel();
  // More than the socket's buffers hold.
  for (int i = 0; i < 64; ++i) {
    ASSERT_TRUE(sender.send({MessageKind::binary, std::string(1024 * 1024, 'x'), {}}).ok());
  }
  auto loop = std::async(std::launch::async, [&receiver = receiver, &writer = writer] {
    send_loop(std::move(receiver), std::move(writer));
  });
  ASSERT_EQ(loop.wait_for(WEBSOCKET_WRITE_BOUND + 30s), std::future_status::ready);
  ASSERT_TRUE(output.wait_err("}"));
  std::vector<std::string> err = {
      "Send Loop: WriteError {",
      "    detail: \"writing timed out: the server took no more bytes for 5 seconds\",",
      "}",
  };
  EXPECT_EQ(output.err_lines(), err);
  // The channel closed with the loop.
  EXPECT_FALSE(sender.send({MessageKind::pong, "late", {}}).ok());
}

// The receive loop on its own, with a send loop that takes nothing off the channel.
TEST(ReceiveLoop, EndsWhenAPongFindsTheChannelFull) {
  CapturedOutput output;
  WebSocketServer server;
  auto client = WebSocketClient::connect(server.url(), EVENT_LINK_PROTOCOL);
  ASSERT_TRUE(client.ok()) << client.message();
  auto [reader, writer] = std::move(*client).split();
  auto [sender, receiver] = reply_channel();
  ASSERT_TRUE(server.wait_for_connections(1));
  auto loop = std::async(std::launch::async, [&reader = reader, &sender = sender] {
    receive_loop(std::move(reader), std::move(sender), [] { return Status{}; });
  });
  for (std::size_t i = 0; i < REPLY_CHANNEL_CAPACITY; ++i) server.send_ping(std::to_string(i));
  server.send_ping("one too many");
  ASSERT_EQ(loop.wait_for(5s), std::future_status::ready);
  ASSERT_TRUE(output.wait_err("Receive Loop 1: "));
  EXPECT_EQ(output.err(), "Receive Loop 1: SendError(\"" + FULL_CHANNEL + "\")\n");
  // The channel holds the first 1,024 pongs, in order, and then closes.
  for (std::size_t i = 0; i < REPLY_CHANNEL_CAPACITY; ++i) {
    auto pong = receiver.receive();
    ASSERT_TRUE(pong.ok()) << i;
    ASSERT_EQ(*pong, (Message{MessageKind::pong, std::to_string(i), {}}));
  }
  EXPECT_FALSE(receiver.receive().ok());
}

TEST(ReplyChannel, HoldsAtMost1024Messages) {
  EXPECT_EQ(REPLY_CHANNEL_CAPACITY, 1024u);
  auto [sender, receiver] = reply_channel();
  for (std::size_t i = 0; i < 1024; ++i) {
    ASSERT_TRUE(sender.send({MessageKind::pong, std::to_string(i), {}}).ok()) << i;
  }
  auto refused = sender.send({MessageKind::pong, "1024", {}});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.message(), FULL_CHANNEL);
  EXPECT_FALSE(sender.send({MessageKind::close, "", {}}).ok());
  // One taken off makes room for one more.
  EXPECT_EQ(receiver.receive()->payload, "0");
  EXPECT_TRUE(sender.send({MessageKind::pong, "1024", {}}).ok());
  EXPECT_FALSE(sender.send({MessageKind::pong, "1025", {}}).ok());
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
