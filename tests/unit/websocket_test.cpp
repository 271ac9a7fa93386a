/*
 * Exercises WebSocketClient against two kinds of peer: the shared WebSocketServer helper for whole
 * conversations, and ScriptedServer, which answers the opening handshake with bytes each test
 * builds, so that malformed, oversized, silent or stalled answers can be staged. connect returns a
 * result that holds either the client or a message. split consumes the client and yields a reader
 * and a writer. A WebSocketCloser taken before the split can end waits on both halves. base64 and
 * accept_for compute the Sec-WebSocket-Accept value the client checks. The StalledServer fixture's
 * server never reads after the handshake, so the tests can check the write bound and shut-down.
 */
#include "link/websocket.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "net/error_text.h"
#include "platform/platform.h"
#include "support/fake_http.h"
#include "support/full_listener.h"
#include "support/ws_server.h"

namespace qor {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using testing::WebSocketServer;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The sub-protocol every connect asks for; the "extension" row names it in its answer so that only
// the extension is wrong.
constexpr std::string_view PROTOCOL = "qor-test-proto";

// Standard padded base64: each group of up to three bytes becomes four characters, with '=' in
// place of those a short final group cannot fill.
std::string base64(std::string_view bytes) {
  static constexpr char alphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    // The group's bytes are packed into a 24-bit number, first byte highest; bytes past the end
    // stay zero.
    std::uint32_t n = std::uint32_t{static_cast<std::uint8_t>(bytes[i])} << 16;
    if (i + 1 < bytes.size()) n |= std::uint32_t{static_cast<std::uint8_t>(bytes[i + 1])} << 8;
    if (i + 2 < bytes.size()) n |= static_cast<std::uint8_t>(bytes[i + 2]);
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    // E.g. for 16 bytes, five full groups give 20 characters and the lone last byte gives two more
    // plus "==", 24 in all, which is what the key checks below expect.
    out += i + 1 < bytes.size() ? alphabet[(n >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? alphabet[n & 63] : '=';
  }
  return out;
}

// Appends the fixed GUID of the WebSocket standard to the key, hashes with SHA-1 and encodes the
// 20-byte digest: six full groups and a two-byte rest make 28 characters ending in one '='.
std::string accept_for(std::string_view key) {
  auto digest = platform::sha1(std::string(key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11");
  return base64(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

// Pins the helper to the standard's worked example, since the other tests build their answers with
// it.
TEST(AcceptKey, MatchesTheExampleOfTheStandard) {
  EXPECT_EQ(accept_for("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

// A server that answers the opening handshake with whatever bytes the test makes of the request
// (nothing at all when the answer is empty) and then keeps the connection open.
class ScriptedServer {
 public:
  using Answer = std::function<std::string(const http::request<http::empty_body>&)>;

  // Binds to port 0 on loopback so the system picks a free port. It queues one accept, one request
  // read and one reply, so each instance serves a single connection. The thread starts last, after
  // the handlers are queued.
  explicit ScriptedServer(Answer answer)
      : answer_(std::move(answer)), acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    acceptor_.async_accept(socket_, [this](boost::system::error_code ec) {
      if (ec) return;
      http::async_read(socket_, buffer_, request_,
                       [this](boost::system::error_code ec, std::size_t) {
                         if (ec) return;
                         reply_ = answer_(request_);
                         // An empty answer writes nothing and leaves the client waiting, which is
                         // how the silent server is made.
                         if (reply_.empty()) return;
                         asio::async_write(socket_, asio::buffer(reply_),
                                           [](boost::system::error_code, std::size_t) {});
                       });
    });
    runner_ = std::thread([this] { io_.run(); });
  }
  // Stop comes before join because the work guard keeps run() from returning by itself.
  ~ScriptedServer() {
    io_.stop();
    runner_.join();
  }
  std::string url() const {
    // local_endpoint gives the port the system chose at bind time.
    return "ws://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
  }
  // Writes the bytes after the answer, and waits until they are written.
  void send(std::string bytes) {
    // bytes and written are captured by reference; they stay alive only because this call blocks
    // until the write's handler has run.
    std::promise<void> written;
    asio::post(io_, [&] {
      asio::async_write(socket_, asio::buffer(bytes),
                        [&](boost::system::error_code, std::size_t) { written.set_value(); });
    });
    written.get_future().wait();
  }
  // The first `count` bytes the client sent after its handshake, once they are all there;
  // nothing when they are not there within five seconds.
  std::optional<std::string> receive(std::size_t count) {
    // Shared ownership lets the handler outlive this call: after a timeout the function returns
    // while the read may still be pending.
    auto got = std::make_shared<std::promise<std::string>>();
    asio::post(io_, [this, count, got] {
      // Bytes the client sent right behind its request may already sit in buffer_ from the HTTP
      // read; they are moved over first so only the shortfall is read from the socket.
      from_client_ = boost::beast::buffers_to_string(buffer_.data());
      buffer_.consume(buffer_.size());
      // E.g. count 6 with 2 bytes already buffered reads 4 more; with 8 buffered, due is 0 and
      // everything buffered is returned.
      const std::size_t due = count > from_client_.size() ? count - from_client_.size() : 0;
      asio::async_read(
          socket_, asio::dynamic_buffer(from_client_), asio::transfer_exactly(due),
          [this, got](boost::system::error_code, std::size_t) { got->set_value(from_client_); });
    });
    auto future = got->get_future();
    if (future.wait_for(5s) != std::future_status::ready) return std::nullopt;
    return future.get();
  }
  // Bytes the client sent after its handshake that wait, unread, in the server's socket.
  std::size_t bytes_waiting() {
    std::promise<std::size_t> waiting;
    // Runs on the server's thread, the only one that touches socket_; an error counts as nothing
    // waiting.
    asio::post(io_, [&] {
      boost::system::error_code ec;
      // available() counts bytes in the socket's receive buffer without reading them.
      const std::size_t n = socket_.available(ec);
      waiting.set_value(ec ? 0 : n);
    });
    return waiting.get_future().get();
  }

 private:
  Answer answer_;
  asio::io_context io_;
  // Keeps the server's thread running once the answer is out, for bytes_waiting().
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  tcp::acceptor acceptor_;
  tcp::socket socket_{io_};
  // Holds the handshake request and any bytes the client sent right after it, until receive()
  // takes them.
  boost::beast::flat_buffer buffer_;
  http::request<http::empty_body> request_;
  // A member, so the buffer of the asynchronous reply outlives the handler that starts it.
  std::string reply_;
  // Collects the client's bytes for receive(); the read handler gives out its contents.
  std::string from_client_;
  std::thread runner_;
};

// Builds a 101 answer with a correct accept key and no protocol field. extra goes before the blank
// line that ends the fields, so callers can add fields or spoil the answer.
std::string switching(const http::request<http::empty_body>& request, std::string extra = "") {
  return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Accept: " +
         accept_for(request[http::field::sec_websocket_key]) + "\r\n" + extra + "\r\n";
}

TEST(WebSocketClient, AsksForTheProtocolWithAFreshKey) {
  WebSocketServer server;
  auto first = WebSocketClient::connect(server.url(), PROTOCOL);
  ASSERT_TRUE(first.ok()) << first.message();
  // A path and query in the URL must reach the server as the request target.
  auto second = WebSocketClient::connect(server.url() + "/events?since=1", PROTOCOL);
  ASSERT_TRUE(second.ok()) << second.message();
  ASSERT_TRUE(server.wait_for_connections(2));

  auto handshakes = server.handshakes();
  ASSERT_EQ(handshakes.size(), 2u);
  EXPECT_EQ(handshakes[0].target, "/");
  EXPECT_EQ(handshakes[1].target, "/events?since=1");
  for (const auto& h : handshakes) {
    EXPECT_EQ(h.protocol, PROTOCOL);
    EXPECT_EQ(h.version, "13");
    EXPECT_EQ(h.key.size(), 24u);  // 16 random bytes in base64
    // Sixteen bytes leave a single byte in the last base64 group, hence the two '='.
    EXPECT_EQ(h.key.substr(22), "==");
  }
  // Keys differ between connections, so a key is not reused.
  EXPECT_NE(handshakes[0].key, handshakes[1].key);
}

TEST(WebSocketClient, ReturnsEveryMessageAndAnswersNothingByItself) {
  WebSocketServer server;
  auto client = WebSocketClient::connect(server.url(), PROTOCOL);
  ASSERT_TRUE(client.ok()) << client.message();
  auto [reader, writer] = std::move(*client).split();
  ASSERT_TRUE(server.wait_for_connections(1));

  server.send_text("{\"action\":\"contact_end\"}");
  server.send_binary(std::string("\x00\x01", 2));
  // A ping and an unasked pong are handed to the caller like data messages rather than handled
  // inside the client.
  server.send_ping("abc");
  server.send_pong("unasked");

  std::vector<Message> expected = {
      {MessageKind::text, "{\"action\":\"contact_end\"}", {}},
      {MessageKind::binary, std::string("\x00\x01", 2), {}},
      {MessageKind::ping, "abc", {}},
      {MessageKind::pong, "unasked", {}},
  };
  for (const auto& want : expected) {
    auto got = reader.read();
    ASSERT_TRUE(got.ok()) << got.message();
    EXPECT_EQ(*got, want);
  }
  // Had the client answered the ping itself, that pong would come first.
  ASSERT_TRUE(writer.write({MessageKind::text, "marker", {}}).ok());
  ASSERT_TRUE(writer.write({MessageKind::pong, "abc", {}}).ok());
  ASSERT_TRUE(server.wait_for_received(2));

  server.send_close(4000, "going away");
  auto close = reader.read();
  ASSERT_TRUE(close.ok()) << close.message();
  // The close's code and reason come back in the message; other kinds leave the code empty.
  EXPECT_EQ(*close, (Message{MessageKind::close, "going away", 4000}));
  // Nor does it answer the close: only the close written here reaches the server, which sees
  // it once the connection has ended.
  ASSERT_TRUE(writer.write_close().ok());
  { auto [gone_reader, gone_writer] = std::pair(std::move(reader), std::move(writer)); }
  // Three messages: the marker, the pong and the close, which the server only records once both
  // halves are gone.
  ASSERT_TRUE(server.wait_for_received(3));
  std::vector<Message> received = {
      {MessageKind::text, "marker", {}},
      {MessageKind::pong, "abc", {}},
      {MessageKind::close, "", {}},
  };
  EXPECT_EQ(server.received(), received);
}

TEST(WebSocketClient, KeepsTheBytesThatCameWithTheAnswer) {
  ScriptedServer server([](const auto& request) {
    // After the 101 answer come a final text frame of five bytes (0x81 0x05) and a final ping of
    // one byte (0x89 0x01), ten bytes in one write, so the handshake read may take them along.
    return switching(request) + std::string("\x81\x05hello\x89\x01p", 10);
  });
  auto client = WebSocketClient::connect(server.url(), PROTOCOL);
  ASSERT_TRUE(client.ok()) << client.message();
  auto [reader, writer] = std::move(*client).split();
  auto first = reader.read();
  ASSERT_TRUE(first.ok()) << first.message();
  EXPECT_EQ(*first, (Message{MessageKind::text, "hello", {}}));
  auto second = reader.read();
  ASSERT_TRUE(second.ok()) << second.message();
  EXPECT_EQ(*second, (Message{MessageKind::ping, "p", {}}));
}

TEST(WebSocketClient, RefusesABadAnswerToTheHandshake) {
  struct Row {
    const char* name;
    ScriptedServer::Answer answer;
    std::string error;
  } rows[] = {
      {"not switching",
       [](const auto&) {
         return std::string("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
       },
       "404 Not Found"},
      {"not switching, with a body far above any bound",
       [](const auto&) {
         // The length is never read as a body to wait for; the status alone decides the error.
         return std::string("HTTP/1.1 404 Not Found\r\nContent-Length: 999999999999\r\n\r\n");
       },
       "404 Not Found"},
      {"not HTTP", [](const auto&) { return std::string("SSH-2.0-OpenSSH\r\n\r\n"); },
       "does not read as HTTP"},
      {"no upgrade",
       [](const auto& r) {
         return "HTTP/1.1 101 Switching Protocols\r\nConnection: "
                "Upgrade\r\nSec-WebSocket-Accept: " +
                accept_for(r[http::field::sec_websocket_key]) + "\r\n\r\n";
       },
       "upgrade"},
      {"no connection upgrade",
       [](const auto& r) {
         return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nSec-WebSocket-Accept: " +
                accept_for(r[http::field::sec_websocket_key]) + "\r\n\r\n";
       },
       "Connection: Upgrade"},
      {"wrong accept",
       [](const auto&) {
         // The answer to the standard's sample key cannot match the client's fresh random key.
         return std::string(
             "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
             "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n");
       },
       "Sec-WebSocket-Accept"},
      {"other protocol",
       [](const auto& r) { return switching(r, "Sec-WebSocket-Protocol: chat\r\n"); },
       "sub-protocol"},
      {"extension",
       [](const auto& r) {
         return switching(r,
                          "Sec-WebSocket-Protocol: qor-test-proto\r\n"
                          "Sec-WebSocket-Extensions: permessage-deflate\r\n");
       },
       "extension"},
  };
  // A new server per row, since a ScriptedServer serves only one connection.
  for (auto& row : rows) {
    ScriptedServer server(row.answer);
    auto client = WebSocketClient::connect(server.url(), PROTOCOL);
    ASSERT_FALSE(client.ok()) << row.name;
    // Each error is matched as a substring of the message, not as the whole text.
    EXPECT_NE(client.message().find(row.error), std::string::npos)
        << row.name << ": " << client.message();
  }
}

// The answer's status line and fields are bounded as a whole, which bounds every field too; a
// field as long as the one that makes Beast's fields throw is an error like any other.
TEST(WebSocketClient, RefusesAHandshakeAnswerOverItsBound) {
  // Pads the value of an X-Fill field with 'a's so the answer is exactly size bytes; size must be
  // at least the length of the unpadded answer.
  auto answer_of_size = [](std::size_t size) {
    return [size](const auto& request) {
      std::string answer = switching(request, "X-Fill: \r\n");
      // The 8 skips past "X-Fill: " so the padding lands in the field's value.
      answer.insert(answer.find("X-Fill: ") + 8, size - answer.size(), 'a');
      return answer;
    };
  };
  auto many_fields = [](const auto& request) {
    std::string fields;
    // Fields of 8, 9 or 10 bytes: 10×8 + 90×9 + 900×10 = 9890 bytes, over the bound though no
    // field is long.
    for (int i = 0; i < 1000; ++i) fields += "X-" + std::to_string(i) + ": 1\r\n";
    return switching(request, fields);
  };
  struct Row {
    const char* name;
    ScriptedServer::Answer answer;
    bool accepted;
  } rows[] = {
      {"at the bound", answer_of_size(HANDSHAKE_ANSWER_LIMIT), true},
      {"one byte over", answer_of_size(HANDSHAKE_ANSWER_LIMIT + 1), false},
      {"many short fields", many_fields, false},
      {"a field of 65,534 bytes", answer_of_size(65534 + 200), false},
  };
  for (auto& row : rows) {
    ScriptedServer server(row.answer);
    auto client = WebSocketClient::connect(server.url(), PROTOCOL);
    EXPECT_EQ(client.ok(), row.accepted) << row.name << ": " << (client ? "" : client.message());
    // The text is checked only where the client did fail, so a wrongly accepted row is reported
    // once.
    if (!row.accepted && !client.ok()) {
      EXPECT_EQ(client.message(), "the handshake's answer is longer than 8192 bytes") << row.name;
    }
  }
}

TEST(WebSocketClient, AcceptsAnAnswerThatNamesNoProtocol) {
  ScriptedServer server([](const auto& request) { return switching(request); });
  auto client = WebSocketClient::connect(server.url(), PROTOCOL);
  EXPECT_TRUE(client.ok()) << client.message();
}

TEST(WebSocketClient, BoundsTheHandshake) {
  ScriptedServer silent([](const auto&) { return std::string(); });
  // The server never answers, so only the 200 ms bound can end connect.
  auto client = WebSocketClient::connect(silent.url(), PROTOCOL, std::chrono::milliseconds(200));
  ASSERT_FALSE(client.ok());
  EXPECT_NE(client.message().find("timed out"), std::string::npos) << client.message();
}

TEST(WebSocketClient, FailsWithoutAServerOrAValidAddress) {
  std::string closed_url;
  {
    WebSocketServer server;
    // The server is gone once the block ends, so its port should now refuse connections.
    closed_url = server.url();
  }
  auto refused = WebSocketClient::connect(closed_url, PROTOCOL);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.message().find("connecting to 127.0.0.1:"), std::string::npos)
      << refused.message();

  // Each URL is wrong in scheme, host or port: http and wss are not accepted, the host is missing,
  // port 0 and 65536 are out of range, and 80a is not a number.
  for (const char* url : {"http://127.0.0.1:8081", "wss://127.0.0.1:8081", "ws://", "ws://:8081",
                          "ws://127.0.0.1:0", "ws://127.0.0.1:65536", "ws://127.0.0.1:80a"}) {
    auto client = WebSocketClient::connect(url, PROTOCOL);
    EXPECT_FALSE(client.ok()) << url;
  }
}

TEST(WebSocketClient, ShuttingDownEndsAWaitingReadAndLeavesWriting) {
  WebSocketServer server;
  auto client = WebSocketClient::connect(server.url(), PROTOCOL);
  ASSERT_TRUE(client.ok()) << client.message();
  // Taken before split, which consumes the client.
  WebSocketCloser closer = client->closer();
  auto [reader, writer] = std::move(*client).split();
  ASSERT_TRUE(server.wait_for_connections(1));

  // The read runs on its own thread because it blocks until shut_down ends it.
  auto read = std::async(std::launch::async, [&reader = reader] { return reader.read(); });
  closer.shut_down();
  ASSERT_EQ(read.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  auto got = read.get();
  ASSERT_TRUE(got.ok()) << got.message();
  // A shut-down read yields a close without code, not an error.
  EXPECT_EQ(*got, (Message{MessageKind::close, "", {}}));
  // Later reads give the same, even with messages waiting.
  server.send_text("late");
  auto again = reader.read();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->kind, MessageKind::close);

  ASSERT_TRUE(writer.write_close().ok());
  ASSERT_TRUE(server.wait_for_received(1));
  EXPECT_EQ(server.received().back(), (Message{MessageKind::close, "", {}}));
}

// A connection to a server that answered the handshake and then reads nothing more; the writing
// half writes messages of 256 KiB on a thread of its own until one fails (some 4 MB fill the
// socket's buffers).
class StalledServer : public ::testing::Test {
 protected:
  // A failed ASSERT here returns from SetUp, and gtest then skips the test body.
  void SetUp() override {
    auto client = WebSocketClient::connect(server.url(), PROTOCOL);
    ASSERT_TRUE(client.ok()) << client.message();
    closer = client->closer();
    // Kept in an optional because the halves exist only once connect has succeeded here.
    halves.emplace(std::move(*client).split());
  }
  // Writes until a write fails; gives its error and how long it took.
  std::future<std::pair<std::string, Clock::duration>> write_until_failure() {
    // The task captures this, so each test waits on the future before the fixture goes away.
    return std::async(std::launch::async, [this] {
      const Message big{MessageKind::binary, std::string(256 * 1024, 'x'), {}};
      for (;;) {
        auto start = Clock::now();
        auto written = halves->second.write(big);
        // Only the failing write is timed, the one that waited out the bound.
        if (!written) return std::pair{written.message(), Clock::now() - start};
        // Counts successes on the writer thread, so the test can show the buffers took some
        // messages first.
        ++writes;
      }
    });
  }
  // One write that can never end: far more than the sockets' buffers hold, to a server that
  // reads nothing. Gives its error.
  std::future<std::string> write_too_much() {
    return std::async(std::launch::async, [this] {
      // 32 MiB, far beyond what the two sockets' buffers hold.
      const Message huge{MessageKind::binary, std::string(32 * 1024 * 1024, 'x'), {}};
      auto written = halves->second.write(huge);
      return written ? std::string("written") : written.message();
    });
  }

  // Declared first, so it is destroyed last, after the halves connected to it.
  ScriptedServer server{[](const auto& request) { return switching(request); }};
  WebSocketCloser closer;
  std::optional<std::pair<WebSocketReader, WebSocketWriter>> halves;
  // Atomic because the writer thread increments it while the test reads it.
  std::atomic<std::size_t> writes{0};
};

TEST_F(StalledServer, AWriteFailsOnceItsBoundRunsOut) {
  auto failed = write_until_failure();
  // The extra 30 s leaves room for the writes that succeed before the buffers fill.
  ASSERT_EQ(failed.wait_for(WEBSOCKET_WRITE_BOUND + 30s), std::future_status::ready);
  auto [error, took] = failed.get();
  EXPECT_EQ(error, "writing timed out: the server took no more bytes for 5 seconds");
  // The write failed only after waiting at least the whole bound.
  EXPECT_GE(took, WEBSOCKET_WRITE_BOUND);
  EXPECT_GT(writes.load(), 0u);
  // The frame was cut off, so nothing more goes out, the close neither, and nothing waits.
  auto close = halves->second.write_close();
  ASSERT_FALSE(close.ok());
  EXPECT_EQ(close.message(), "not written: an earlier write failed (" + error + ")");
}

TEST_F(StalledServer, ShuttingDownEndsAWaitingWriteAtOnce) {
  auto failed = write_too_much();
  // Once its first bytes have reached the server, the write is under way for good.
  const auto deadline = Clock::now() + 30s;
  // Polls until the server's socket holds bytes of the write, so the shut-down meets a write
  // already under way rather than one not yet started.
  while (server.bytes_waiting() == 0) {
    ASSERT_LT(Clock::now(), deadline) << "no bytes of the write reached the server";
    std::this_thread::sleep_for(1ms);
  }
  closer.shut_down();
  ASSERT_EQ(failed.wait_for(WEBSOCKET_WRITE_BOUND + 30s), std::future_status::ready);
  // Ended by the shut-down: its own bound would say "timed out".
  EXPECT_EQ(failed.get(), "writing stopped: the connection was shut down");
  // The read ends too.
  auto read = halves->first.read();
  ASSERT_TRUE(read.ok()) << read.message();
  EXPECT_EQ(*read, (Message{MessageKind::close, "", {}}));
}

TEST(WebSocketClient, ReportsADroppedConnectionAndABadFrame) {
  WebSocketServer server;
  auto client = WebSocketClient::connect(server.url(), PROTOCOL);
  ASSERT_TRUE(client.ok()) << client.message();
  auto [reader, writer] = std::move(*client).split();
  ASSERT_TRUE(server.wait_for_connections(1));
  // The server ends the connection without sending a close frame.
  server.drop();
  auto dropped = reader.read();
  ASSERT_FALSE(dropped.ok());
  EXPECT_NE(dropped.message().find("without a close"), std::string::npos) << dropped.message();

  ScriptedServer masked([](const auto& request) {
    // 0x81 0x82 is a final text frame with the mask bit set and two payload bytes, followed by a
    // four-byte mask and the two masked bytes; a frame from a server must not be masked.
    return switching(request) + std::string("\x81\x82\x01\x02\x03\x04\x69\x6b", 8);
  });
  auto second = WebSocketClient::connect(masked.url(), PROTOCOL);
  ASSERT_TRUE(second.ok()) << second.message();
  auto [bad_reader, bad_writer] = std::move(*second).split();
  auto bad = bad_reader.read();
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.message().find("masked"), std::string::npos) << bad.message();
}

// A server frame of fewer than 126 payload bytes, unmasked.
std::string server_frame(std::uint8_t first_byte, std::string_view payload) {
  // The second byte is the payload length with the mask bit clear, which only fits lengths under
  // 126. first_byte carries FIN and the opcode: 0x81 is a final text frame, 0x01 a first text
  // fragment, 0x00 a continuation and 0x80 the final continuation.
  return std::string{static_cast<char>(first_byte), static_cast<char>(payload.size())} +
         std::string(payload);
}

// The text's UTF-8 is judged as the bytes come in: the read fails once the bad byte is there,
// with the rest of the message still to come. The server sends that rest only after the
// client's close has arrived, so the failure cannot have waited for it.
TEST(WebSocketClient, FailsAtTheByteThatCanNeverBeValidUtf8) {
  // A nine-byte frame: two header bytes and seven payload bytes, with the bad byte fourth in the
  // payload.
  const std::string one_frame = server_frame(0x81,
                                             "abc\xff"
                                             "def");
  struct Row {
    const char* name;
    std::string with_answer;
    std::string next;  // sent once the client is connected
    std::string rest;  // sent once the client has closed
  } rows[] = {
      {"in the second of three frames", server_frame(0x01, "{\"action\":"),
       server_frame(0x00, "\"contact\xff"), server_frame(0x80, "_end\"}")},
      {"in the second of two reads of one frame", one_frame.substr(0, 5), one_frame.substr(5, 2),
       one_frame.substr(7)},
  };
  // In the second row the answer carries the header and "abc", next brings the bad byte and "d",
  // and the rest is "ef".
  for (const Row& row : rows) {
    ScriptedServer server(
        [&](const auto& request) { return switching(request) + row.with_answer; });
    auto client = WebSocketClient::connect(server.url(), PROTOCOL);
    ASSERT_TRUE(client.ok()) << row.name << ": " << client.message();
    WebSocketCloser closer = client->closer();
    auto [reader, writer] = std::move(*client).split();
    server.send(row.next);

    auto read = std::async(std::launch::async, [&reader = reader] { return reader.read(); });
    if (read.wait_for(5s) != std::future_status::ready) {
      closer.shut_down();  // ends the read that waits, so that the test ends
      FAIL() << row.name << ": the read waited for the rest of the message";
    }
    auto failed = read.get();
    ASSERT_FALSE(failed.ok()) << row.name;
    EXPECT_EQ(failed.message(), "protocol error: a text message that is not UTF-8") << row.name;

    // The client can still send its close after the read failed.
    ASSERT_TRUE(writer.write_close().ok()) << row.name;
    // Six bytes: a masked close without payload is two header bytes and a four-byte mask.
    const auto close = server.receive(6);
    ASSERT_TRUE(close.has_value()) << row.name;
    EXPECT_EQ(close->substr(0, 2), "\x88\x80") << row.name;  // a masked close without payload
    server.send(row.rest);
    auto again = reader.read();
    ASSERT_FALSE(again.ok()) << row.name;
    // The failure sticks: a later read gives the same error even though the message is now
    // complete.
    EXPECT_EQ(again.message(), failed.message()) << row.name;
  }
}

TEST(WebSocketClient, PassesACharacterSplitAcrossFramesAndReads) {
  // The first frame ends with 0xc3 and this one starts with 0xa9, the two bytes of one UTF-8
  // character.
  const std::string last = server_frame(0x80, "\xa9!");
  ScriptedServer server(
      [](const auto& request) { return switching(request) + server_frame(0x01, "caf\xc3"); });
  auto client = WebSocketClient::connect(server.url(), PROTOCOL);
  ASSERT_TRUE(client.ok()) << client.message();
  auto [reader, writer] = std::move(*client).split();
  // Three bytes carry the header and 0xa9, the fourth carries '!', so the character is split
  // across frames and the last frame across reads.
  server.send(last.substr(0, 3));
  server.send(last.substr(3));
  auto got = reader.read();
  ASSERT_TRUE(got.ok()) << got.message();
  EXPECT_EQ(*got, (Message{MessageKind::text, "caf\xc3\xa9!", {}}));
}

// Only when both halves are gone does the connection close; the reader alone going changes
// nothing.
TEST(WebSocketClient, ClosesTheConnectionWhenBothHalvesAreGone) {
  WebSocketServer server;
  {
    auto client = WebSocketClient::connect(server.url(), PROTOCOL);
    ASSERT_TRUE(client.ok()) << client.message();
    auto halves = std::move(*client).split();
    ASSERT_TRUE(server.wait_for_connections(1));
    { auto reader = std::move(halves.first); }
    // The writing half still reaches the server.
    ASSERT_TRUE(halves.second.write({MessageKind::text, "still open", {}}).ok());
    ASSERT_TRUE(server.wait_for_received(1));
    // The server has seen no disconnect while the writer still exists.
    EXPECT_EQ(server.disconnects(), 0u);
  }
  // The disconnect comes when the writer goes at the end of the block.
  EXPECT_TRUE(server.wait_for_disconnects(1));
}

// Each step of connecting that stops is named in the client's words.
TEST(WebSocketClient, NamesTheStepOfConnectingThatStopped) {
  testing::FullListener full;
  const std::string never_accepted = std::to_string(full.port());
  const std::string nobody = std::to_string(testing::unused_loopback_port());
  const struct {
    std::string url;
    std::chrono::milliseconds bound;
    std::string text;
  } cases[] = {
      // No time left for the lookup: it is never started.
      {"ws://localhost:" + never_accepted, 0ms, "resolving localhost timed out"},
      {"ws://127.0.0.1:" + never_accepted, 300ms, "connecting timed out"},
      {"ws://127.0.0.1:" + nobody, WEBSOCKET_CONNECT_BOUND,
       "connecting to 127.0.0.1:" + nobody +
           " failed: " + net::error_text(asio::error::connection_refused)},
  };
  // Messages are compared whole, so the step's name and wording are fixed.
  for (const auto& c : cases) {
    auto client = WebSocketClient::connect(c.url, PROTOCOL, c.bound);
    ASSERT_FALSE(client.ok()) << c.url;
    EXPECT_EQ(client.message(), c.text);
  }
}

}  // namespace
}  // namespace qor
