#include "link/websocket.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/http/write.hpp>
#include <cstdint>
#include <exception>
#include <optional>
#include <random>
#include <thread>

#include "base/chars.h"
#include "base/host.h"
#include "net/connect.h"
#include "net/error_text.h"
#include "net/no_throw.h"
#include "platform/platform.h"

namespace qor {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace websocket_detail {

// The socket with the run time it lives on, which runs on a thread of its own for the
// connection's life: every operation on the socket is a coroutine there, so the socket is only
// ever touched from that thread. The two halves hand their operations over and wait for the
// outcome, each on its own thread.
struct Connection {
  asio::io_context io{1};
  tcp::socket socket{io};
  // Set from any thread by shut_down(); looked at by the operations.
  std::atomic<bool> shut_down{false};
  // The bound of the write under way, on the connection's thread only. Shutting down ends it,
  // which ends the write as its bound running out would: cancelling the socket alone could
  // fall between two of the write's own steps and be lost.
  asio::steady_timer* write_bound = nullptr;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::thread runner{[this] { io.run(); }};

  // Never on the connection's own thread: no operation holds the connection.
  ~Connection() {
    asio::post(io, [this] {
      error_code ignored;
      socket.shutdown(tcp::socket::shutdown_both, ignored);
      socket.close(ignored);
    });
    work.reset();
    runner.join();
  }

  // Runs the operation on the connection's thread and waits for its outcome. This is the
  // operation's edge: what it throws (only a lack of memory can) becomes its failure here.
  template <class T>
  T run(asio::awaitable<T> operation) {
    try {
      return *asio::co_spawn(io, optional_of(std::move(operation)), asio::use_future).get();
    } catch (const std::exception& e) {
      return fail(std::string("the connection's operation failed: ") + e.what());
    }
  }

  // co_spawn needs an outcome it can make before there is one; a Result has none.
  template <class T>
  static asio::awaitable<std::optional<T>> optional_of(asio::awaitable<T> operation) {
    co_return co_await std::move(operation);
  }
};

}  // namespace websocket_detail

namespace {

using websocket_detail::Connection;

// Appended to the key before hashing (RFC 6455 1.3).
constexpr std::string_view ACCEPT_GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

struct Address {
  std::string host;
  std::string port;
  std::string target;  // path and query
  std::string host_header;
};

std::string base64(const std::uint8_t* data, std::size_t size) {
  static constexpr char alphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((size + 2) / 3 * 4);
  for (std::size_t i = 0; i < size; i += 3) {
    std::uint32_t n = std::uint32_t{data[i]} << 16;
    if (i + 1 < size) n |= std::uint32_t{data[i + 1]} << 8;
    if (i + 2 < size) n |= data[i + 2];
    out.push_back(alphabet[(n >> 18) & 63]);
    out.push_back(alphabet[(n >> 12) & 63]);
    out.push_back(i + 1 < size ? alphabet[(n >> 6) & 63] : '=');
    out.push_back(i + 2 < size ? alphabet[n & 63] : '=');
  }
  return out;
}

template <std::size_t N>
std::array<std::uint8_t, N> random_bytes() {
  std::random_device source;
  std::array<std::uint8_t, N> bytes{};
  for (auto& byte : bytes) byte = static_cast<std::uint8_t>(source());
  return bytes;
}

std::string accept_for(std::string_view key) {
  std::string keyed(key);
  keyed.append(ACCEPT_GUID);
  auto digest = platform::sha1(keyed);
  return base64(digest.data(), digest.size());
}

Result<Address> parse_address(std::string_view url) {
  constexpr std::string_view scheme = "ws://";
  if (url.size() < scheme.size() || !equals_ignoring_case(url.substr(0, scheme.size()), scheme)) {
    return fail("not a ws:// address: " + std::string(url));
  }
  std::string_view rest = url.substr(scheme.size());
  const std::size_t authority_end = rest.find_first_of("/?");
  const auto authority = read_host_and_port(rest.substr(0, authority_end));
  rest = authority_end == std::string_view::npos ? std::string_view{} : rest.substr(authority_end);
  if (!authority) return fail("invalid host or port in the address " + std::string(url));
  if (authority->host.empty()) return fail("no host in the address " + std::string(url));
  Address address;
  address.host = std::string(authority->host);
  address.port = "80";
  if (!authority->port.empty()) {
    const auto port = port_number(authority->port);
    if (!port || *port == 0) return fail("invalid port in the address " + std::string(url));
    address.port = std::to_string(*port);
  }
  address.target =
      rest.empty() || rest.front() != '/' ? "/" + std::string(rest) : std::string(rest);
  address.host_header = authority->kind == HostKind::ipv6 ? "[" + address.host + "]" : address.host;
  if (address.port != "80") address.host_header += ":" + address.port;
  return address;
}

bool has_token(std::string_view list, std::string_view token) {
  for (auto item : http::token_list{list}) {
    if (equals_ignoring_case(item, token)) return true;
  }
  return false;
}

Status check_answer(const http::response_header<>& answer, std::string_view key,
                    std::string_view protocol) {
  if (answer.result() != http::status::switching_protocols) {
    return fail("the server answered " + std::to_string(answer.result_int()) + " " +
                std::string(answer.reason()) + " instead of switching protocols");
  }
  if (!equals_ignoring_case(answer[http::field::upgrade], "websocket")) {
    return fail("the server's answer does not upgrade to websocket");
  }
  if (!has_token(answer[http::field::connection], "upgrade")) {
    return fail("the server's answer lacks \"Connection: Upgrade\"");
  }
  if (answer[http::field::sec_websocket_accept] != accept_for(key)) {
    return fail("the server's Sec-WebSocket-Accept does not match the key");
  }
  auto chosen = answer.count(http::field::sec_websocket_protocol);
  if (chosen > 1 || (chosen == 1 && answer[http::field::sec_websocket_protocol] != protocol)) {
    return fail("the server chose a sub-protocol that was not asked for");
  }
  if (answer.count(http::field::sec_websocket_extensions) > 0) {
    return fail("the server chose an extension that was not asked for");
  }
  return {};
}

// Resolves the host and connects the stream by the deadline, which stays on the stream for the
// handshake.
asio::awaitable<Status> connect(boost::beast::tcp_stream& stream, const Address& address,
                                std::chrono::steady_clock::time_point deadline) {
  const auto failed = co_await net::connect_by(stream, address.host, address.port, deadline);
  if (!failed) co_return Status{};
  switch (failed->fault) {
    case net::ConnectFault::resolve_ran_out:
      co_return fail("resolving " + address.host + " timed out");
    case net::ConnectFault::resolve_failed:
      co_return fail("resolving " + address.host + " failed: " + net::error_text(failed->error));
    case net::ConnectFault::connect_ran_out:
      co_return fail("connecting timed out");
    case net::ConnectFault::connect_failed:
      co_return fail("connecting to " + address.host_header +
                     " failed: " + net::error_text(failed->error));
    case net::ConnectFault::set_up_failed:
      break;
  }
  co_return fail("the connection could not be set up: " + net::error_text(failed->error));
}

asio::awaitable<Status> send_upgrade(boost::beast::tcp_stream& stream, const Address& address,
                                     std::string_view key, std::string_view protocol) {
  http::request<http::empty_body> request{http::verb::get, address.target, 11};
  request.set(http::field::host, address.host_header);
  request.set(http::field::upgrade, "websocket");
  request.set(http::field::connection, "Upgrade");
  request.set(http::field::sec_websocket_key, key);
  request.set(http::field::sec_websocket_version, "13");
  request.set(http::field::sec_websocket_protocol, protocol);
  auto [write_error, written] = co_await http::async_write(stream, request, net::no_throw);
  if (write_error == boost::beast::error::timeout) {
    co_return fail("the opening handshake timed out");
  }
  if (write_error) {
    co_return fail("sending the opening handshake failed: " + net::error_text(write_error));
  }
  co_return Status{};
}

// Reads the answer's header and checks that it accepts the upgrade. Bytes that came after the
// header stay in `received`.
asio::awaitable<Status> read_answer(boost::beast::tcp_stream& stream, std::string_view key,
                                    std::string_view protocol, std::string& received) {
  // The whole header, up to its blank line, within the bound, and only then parsed: Beast's
  // parser drops the fields it has read from its buffer, so its own limit bounds neither the
  // total nor the memory the fields take. Every field thus stays far below the size at which the
  // fields would throw.
  auto [read_error, header_size] = co_await asio::async_read_until(
      stream, asio::dynamic_buffer(received, HANDSHAKE_ANSWER_LIMIT), "\r\n\r\n", net::no_throw);
  if (read_error == boost::beast::error::timeout) co_return fail("the opening handshake timed out");
  if (read_error == asio::error::not_found) {
    co_return fail("the handshake's answer is longer than " +
                   std::to_string(HANDSHAKE_ANSWER_LIMIT) + " bytes");
  }
  if (read_error) {
    co_return fail("reading the handshake's answer failed: " + net::error_text(read_error));
  }
  http::response_parser<http::empty_body> parser;
  parser.skip(true);  // a body, if the answer has one, is never read
  error_code parse_error;
  parser.put(asio::buffer(received.data(), header_size), parse_error);
  if (parse_error || !parser.is_header_done()) {
    co_return fail("the handshake's answer does not read as HTTP: " +
                   (parse_error ? parse_error.message() : std::string("incomplete")));
  }
  received.erase(0, header_size);
  co_return check_answer(parser.get().base(), key, protocol);
}

// Connects, sends the upgrade request and reads its answer, all before `deadline`.
asio::awaitable<Status> open_connection(Connection& connection, const Address& address,
                                        std::string_view protocol,
                                        std::chrono::steady_clock::time_point deadline,
                                        std::string& received) {
  boost::beast::tcp_stream stream(connection.io);
  QOR_CO_TRY(co_await connect(stream, address, deadline));
  const auto bytes = random_bytes<16>();
  const std::string key = base64(bytes.data(), bytes.size());
  QOR_CO_TRY(co_await send_upgrade(stream, address, key, protocol));
  QOR_CO_TRY(co_await read_answer(stream, key, protocol, received));
  // Past the handshake the socket has no deadline of its own: a read waits as long as the
  // server is silent, and a write has its bound apart, so that running out ends the write alone.
  connection.socket = stream.release_socket();
  co_return Status{};
}

// Writes all the bytes by the deadline. A write that waits for room ends at the deadline or at a
// shut-down, and the read goes on either way; once the connection is shut down a write waits
// for nothing.
asio::awaitable<Status> send_all(Connection& connection, std::string_view bytes,
                                 std::chrono::steady_clock::time_point deadline) {
  if (connection.shut_down) deadline = std::chrono::steady_clock::now();
  asio::steady_timer bound(connection.io, deadline);
  connection.write_bound = &bound;
  auto [order, write_error, written, bound_error] =
      co_await asio::experimental::make_parallel_group(
          asio::async_write(connection.socket, asio::buffer(bytes.data(), bytes.size()),
                            asio::deferred),
          bound.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  connection.write_bound = nullptr;
  (void)written;
  (void)bound_error;
  const bool bound_first = order[0] == 1;
  if (!bound_first && !write_error) co_return Status{};
  if (connection.shut_down) co_return fail("writing stopped: the connection was shut down");
  if (bound_first) {
    co_return fail("writing timed out: the server took no more bytes for " +
                   std::to_string(WEBSOCKET_WRITE_BOUND.count() / 1000) + " seconds");
  }
  co_return fail("writing failed: " + net::error_text(write_error));
}

// The next bytes the server sends, or nothing once the connection is shut down.
asio::awaitable<Result<std::optional<std::size_t>>> receive_some(Connection& connection,
                                                                 asio::mutable_buffer chunk) {
  if (connection.shut_down) co_return std::optional<std::size_t>{};
  auto [ec, n] = co_await connection.socket.async_read_some(chunk, net::no_throw);
  if (connection.shut_down) co_return std::optional<std::size_t>{};
  if (ec == asio::error::eof) co_return fail("the connection ended without a close frame");
  if (ec) co_return fail("reading failed: " + net::error_text(ec));
  co_return std::optional<std::size_t>{n};
}

}  // namespace

Result<WebSocketClient> WebSocketClient::connect(std::string_view url, std::string_view protocol,
                                                 std::chrono::milliseconds bound) {
  auto deadline = std::chrono::steady_clock::now() + bound;
  auto address = parse_address(url);
  if (!address) return address.error();
  std::shared_ptr<Connection> connection;
  try {
    connection = std::make_shared<Connection>();
  } catch (const std::exception& e) {
    return fail(std::string("connecting failed: ") + e.what());
  }
  std::string received;
  QOR_TRY(connection->run(open_connection(*connection, *address, protocol, deadline, received)));
  WebSocketClient client;
  client.connection_ = std::move(connection);
  client.frames_.feed(received);
  return client;
}

WebSocketCloser WebSocketClient::closer() const {
  WebSocketCloser closer;
  closer.connection_ = connection_;
  return closer;
}

std::pair<WebSocketReader, WebSocketWriter> WebSocketClient::split() && {
  WebSocketReader reader;
  reader.connection_ = connection_;
  reader.frames_ = std::move(frames_);
  WebSocketWriter writer;
  writer.connection_ = std::move(connection_);
  return {std::move(reader), std::move(writer)};
}

void WebSocketCloser::shut_down() noexcept {
  if (!connection_) return;
  // The flag first: an operation that the cancel does not reach, because it starts later, finds
  // it set.
  connection_->shut_down = true;
  try {
    asio::post(connection_->io, [connection = connection_.get()] {
      error_code ignored;
      connection->socket.cancel(ignored);
      if (connection->write_bound != nullptr) connection->write_bound->cancel();
    });
  } catch (const std::exception&) {
    // Out of memory for the cancel: the flag still ends the next read and write.
  }
}

Result<Message> WebSocketReader::read() {
  if (!connection_) return fail("the connection is gone");
  for (;;) {
    if (connection_->shut_down) return Message{MessageKind::close, {}, {}};
    auto next = frames_.next();
    if (!next) return next.error();
    if (*next) return std::move(**next);
    auto got = connection_->run(receive_some(*connection_, asio::buffer(chunk_)));
    if (!got) return got.error();
    if (!*got) return Message{MessageKind::close, {}, {}};
    frames_.feed(std::string_view(chunk_.data(), **got));
  }
}

Status WebSocketWriter::write(const Message& message) {
  if (!connection_) return fail("the connection is gone");
  if (failed_) return fail("not written: an earlier write failed (" + failed_->message + ")");
  auto frame = client_frame(message, random_bytes<4>());
  if (!frame) return frame.error();
  // The bound is the peer's to keep: framing the message is not counted against it.
  auto deadline = std::chrono::steady_clock::now() + WEBSOCKET_WRITE_BOUND;
  Status sent = connection_->run(send_all(*connection_, *frame, deadline));
  if (!sent) failed_ = Error{sent.message()};
  return sent;
}

Status WebSocketWriter::write_close() {
  return write(Message{MessageKind::close, {}, {}});
}

}  // namespace qor
