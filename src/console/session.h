// How the console serves one connection: the state that every connection of a server shares,
// and the session over any stream that reads and writes as a socket does. Only the server's
// own sources include it: it holds Beast's heavy templates.
#pragma once

#include <array>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "base/chars.h"
#include "base/exception_text.h"
#include "console/answer_date.h"
#include "console/request_reader.h"
#include "console/server.h"
#include "console/server_log.h"
#include "net/no_throw.h"
#include "records/form.h"

namespace qor::console {

inline constexpr int IO_THREADS = 2;

// The server's short error page: the status code and its reason.
Response error_page(int status);

// The session's deadlines and half-close on a socket.
inline void set_deadline(boost::beast::tcp_stream& stream, std::chrono::seconds bound) {
  stream.expires_after(bound);
}
inline void clear_deadline(boost::beast::tcp_stream& stream) {
  stream.expires_never();
}
inline void end_sending(boost::beast::tcp_stream& stream) {
  boost::system::error_code ec;
  stream.socket().shutdown(boost::asio::ip::tcp::socket::shutdown_send, ec);
}

struct Server::State {
  State(const ServerSettings& s, std::vector<Route> r, std::vector<std::string> n)
      : settings(s),
        routes(std::move(r)),
        names(std::move(n)),
        log(s.log_level),
        workers(s.workers),
        acceptor(io) {}

  Response answer(const Request& request) const;
  template <class Record, class Handler>
  Response answer_form(const Route& route, const Request& request, const Handler& handler,
                       FormCheck<Record> (*check)(std::string_view)) const;
  Response handled(const Route& route, Result<Response> result) const;
  // Accepts connections and runs the I/O threads.
  void run();
  boost::asio::awaitable<void> accept_loop();
  template <class Stream>
  boost::asio::awaitable<void> serve_connection(Stream stream, std::string peer);

  // A request's answer and how it goes on the wire.
  struct Answer {
    Response response;
    unsigned version = 11;
    bool keep_alive = false;
  };
  // Reads the head, answers "Expect: 100-continue", then reads the body. The error is the
  // socket's, the parser's, or a crossed bound's.
  template <class Stream>
  boost::asio::awaitable<boost::beast::error_code> read_whole(Stream& stream,
                                                              boost::beast::flat_buffer& buffer,
                                                              RequestReader& reader) const;
  // What a read ends in: the request is served, or refused with a status (and the connection
  // then closed), or the connection ends without an answer.
  struct ReadOutcome {
    enum Kind { serve, refuse, close };
    Kind kind;
    int status = 0;  // of a refusal
  };
  static ReadOutcome read_outcome(const RequestReader& reader, boost::beast::error_code read_ec);
  // The request to a worker, as handlers block; the I/O threads go on meanwhile.
  boost::asio::awaitable<Answer> hand_to_worker(RequestReader& reader, const std::string& peer);
  // False when the answer could not be written.
  template <class Stream>
  boost::asio::awaitable<bool> write_answer(Stream& stream, Answer answer, bool head) const;
  template <class Stream>
  boost::asio::awaitable<void> drain(Stream& stream) const;
  // Ends a connection's coroutine: what escaped it is logged, and only its socket closes, with it.
  auto connection_ended() const {
    return [this](std::exception_ptr escaped) {
      if (escaped) log.error("a connection failed: " + exception_text(escaped));
    };
  }

  ServerSettings settings;
  std::vector<Route> routes;
  // This computer's host names and the settings' hosts: what a request's host may name.
  std::vector<std::string> names;
  Log log;
  boost::asio::io_context io{IO_THREADS};
  boost::asio::thread_pool workers;
  boost::asio::ip::tcp::acceptor acceptor;
  std::vector<std::thread> io_threads;
  std::uint16_t port = 0;
  // Every answer's Date; it keeps its own lock, so writing an answer changes nothing else.
  mutable AnswerDate date;

  std::mutex lock;
  std::condition_variable changed;
  bool stopped = false;
};

// The session: read a request, answer it, and go on while the connection is kept alive. A
// refused request is answered and ends the connection, as its unread bytes cannot be trusted.
template <class Stream>
boost::asio::awaitable<void> Server::State::serve_connection(Stream stream, std::string peer) {
  namespace beast = boost::beast;
  beast::flat_buffer buffer(REQUEST_READ_BUFFER_LIMIT);
  bool refused = false;
  for (bool first = true; !refused; first = false) {
    RequestReader reader(settings.form_limit);
    // Waiting for the next request on an open connection is the keep-alive.
    set_deadline(stream, first ? settings.timeout : settings.keep_alive);
    const ReadOutcome read = read_outcome(reader, co_await read_whole(stream, buffer, reader));
    if (read.kind == ReadOutcome::close) break;
    // Known once the request line is read; the answer to HEAD is its header alone.
    const bool head = reader.request().method == "HEAD";
    refused = read.kind == ReadOutcome::refuse;
    Answer answer;
    if (refused) {
      answer.response = error_page(read.status);
    } else {
      clear_deadline(stream);
      answer = co_await hand_to_worker(reader, peer);
    }
    const bool keep_alive = answer.keep_alive;
    if (!co_await write_answer(stream, std::move(answer), head) || !keep_alive) break;
  }
  end_sending(stream);
  if (refused) co_await drain(stream);
}

template <class Stream>
boost::asio::awaitable<boost::beast::error_code> Server::State::read_whole(
    Stream& stream, boost::beast::flat_buffer& buffer, RequestReader& reader) const {
  namespace asio = boost::asio;
  namespace http = boost::beast::http;
  if (auto ec = co_await read_request(stream, buffer, reader, true)) co_return ec;
  // The head now lives in the request; a buffer grown for a large one is not held beside it
  // while the body comes or the connection waits.
  if (buffer.capacity() > 4096 && buffer.capacity() > 2 * buffer.size()) buffer.shrink_to_fit();
  set_deadline(stream, settings.timeout);
  // An HTTP/1.0 client knows no interim answer.
  if (!reader.is_done() && reader.version() >= 11) {
    auto expect = reader.request().header("Expect");
    if (expect && equals_ignoring_case(*expect, "100-continue")) {
      http::response<http::empty_body> go_on{http::status::continue_, reader.version()};
      auto [ec, n] = co_await http::async_write(stream, go_on, net::no_throw);
      if (ec) co_return ec;
    }
  }
  co_return co_await read_request(stream, buffer, reader, false);
}

template <class Stream>
boost::asio::awaitable<bool> Server::State::write_answer(Stream& stream, Answer answer,
                                                         bool head) const {
  namespace asio = boost::asio;
  namespace http = boost::beast::http;
  Response& response = answer.response;
  http::response<http::string_body> message{static_cast<http::status>(response.status),
                                            answer.version};
  message.set(http::field::date, date_view(date.now()));
  if (!response.content_type.empty()) message.set(http::field::content_type, response.content_type);
  if (!response.location.empty()) message.set(http::field::location, response.location);
  message.body() = std::move(response.body);
  message.keep_alive(answer.keep_alive);
  message.prepare_payload();
  set_deadline(stream, settings.timeout);
  boost::system::error_code ec;
  if (head) {
    http::response_serializer<http::string_body> header(message);
    std::tie(ec, std::ignore) = co_await http::async_write_header(stream, header, net::no_throw);
  } else {
    std::tie(ec, std::ignore) = co_await http::async_write(stream, message, net::no_throw);
  }
  co_return !ec;
}

// Reads off what the client still sends, so closing with unread data does not reset the
// connection before the client has read the answer.
template <class Stream>
boost::asio::awaitable<void> Server::State::drain(Stream& stream) const {
  namespace asio = boost::asio;
  std::array<char, 4096> scratch;
  set_deadline(stream, settings.timeout);
  for (std::size_t drained = 0; drained < 4 * settings.form_limit + 65536;) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(scratch), net::no_throw);
    if (ec) break;
    drained += n;
  }
}

}  // namespace qor::console
