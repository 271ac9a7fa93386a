// The console's web server on Boost.Beast: one coroutine per connection on the I/O threads,
// handlers on the worker pool because they block.
#include "console/server.h"

#include <algorithm>
#include <array>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <tuple>
#include <type_traits>

#include "base/chars.h"
#include "base/exception_text.h"
#include "base/trimmed.h"
#include "console/address.h"
#include "console/bytes_stream.h"
#include "console/client_ip.h"
#include "console/cross_site.h"
#include "console/request_reader.h"
#include "console/server_log.h"
#include "link/net_error.h"
#include "platform/platform.h"
#include "records/form.h"

namespace qor::console {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

constexpr std::string_view FORM_CONTENT_TYPE = "application/x-www-form-urlencoded";
constexpr int IO_THREADS = 2;

bool is_form_content_type(std::optional<std::string_view> value) {
  if (!value) return false;
  return equals_ignoring_case(trimmed(value->substr(0, value->find(';'))), FORM_CONTENT_TYPE);
}

Response error_page(int status) {
  const std::string title = std::to_string(status) + " " +
                            std::string(http::obsolete_reason(static_cast<http::status>(status)));
  Response response;
  response.status = status;
  response.content_type = "text/html; charset=utf-8";
  response.body = "<!DOCTYPE html>\n<html lang=\"en\">\n<head><meta charset=\"utf-8\"><title>" +
                  title + "</title></head>\n<body><h1>" + title + "</h1></body>\n</html>\n";
  return response;
}

std::string joined(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) text += (text.empty() ? "" : ", ") + name;
  return text;
}

void set_deadline(beast::tcp_stream& stream, std::chrono::seconds bound) {
  stream.expires_after(bound);
}
void clear_deadline(beast::tcp_stream& stream) {
  stream.expires_never();
}

void end_sending(beast::tcp_stream& stream) {
  boost::system::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
}

}  // namespace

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
  asio::awaitable<void> accept_loop();
  template <class Stream>
  asio::awaitable<void> serve_connection(Stream stream, std::string peer);

  // A request's answer and how it goes on the wire.
  struct Answer {
    Response response;
    unsigned version = 11;
    bool keep_alive = false;
  };
  // Reads the head, answers "Expect: 100-continue", then reads the body. The error is the
  // socket's, the parser's, or a crossed bound's.
  template <class Stream>
  asio::awaitable<beast::error_code> read_whole(Stream& stream, beast::flat_buffer& buffer,
                                                RequestReader& reader) const;
  // What a read ends in: 0 serves the request, a status refuses it, nullopt ends the
  // connection without an answer.
  static std::optional<int> read_status(const RequestReader& reader, beast::error_code read_ec);
  // The request to a worker, as handlers block; the I/O threads go on meanwhile.
  asio::awaitable<Answer> hand_to_worker(RequestReader& reader, const std::string& peer);
  // False when the answer could not be written.
  template <class Stream>
  asio::awaitable<bool> write_answer(Stream& stream, Answer answer, bool head) const;
  template <class Stream>
  asio::awaitable<void> drain(Stream& stream) const;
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
  asio::io_context io{IO_THREADS};
  asio::thread_pool workers;
  tcp::acceptor acceptor;
  std::vector<std::thread> io_threads;
  std::uint16_t port = 0;

  std::mutex lock;
  std::condition_variable changed;
  bool stopped = false;
};

Response Server::State::handled(const Route& route, Result<Response> result) const {
  if (result) return std::move(result.value());
  log.error("route " + std::string(route.name) + " failed: " + result.message());
  return error_page(500);
}

template <class Record, class Handler>
Response Server::State::answer_form(const Route& route, const Request& request,
                                    const Handler& handler,
                                    FormCheck<Record> (*check)(std::string_view)) const {
  auto client = client_ip(request);
  if (!client) {
    log.error("route " + std::string(route.name) + ": " + client.message());
    return error_page(500);
  }
  // No other route serves the same method and path, so a refused form finds no route.
  if (!is_form_content_type(request.header("Content-Type"))) {
    log.warning("Form data does not have form content type.");
    return error_page(404);
  }
  if (!is_utf8(request.body)) {
    log.error("route " + std::string(route.name) + ": the form body is not valid UTF-8.");
    return error_page(500);
  }
  FormCheck<Record> form = check(request.body);
  switch (form.answer) {
    case FormAnswer::malformed:
      log.error("The request's form string was malformed.");
      return error_page(400);
    case FormAnswer::unprocessable:
      log.error("The incoming form failed to parse.");
      return error_page(422);
    case FormAnswer::accepted:
      break;
  }
  return handled(route, handler(request, *client, std::move(*form.record)));
}

Response Server::State::answer(const Request& request) const {
  auto route = std::find_if(routes.begin(), routes.end(), [&](const Route& r) {
    return r.method == request.method && r.path == request.path;
  });
  if (route == routes.end()) return error_page(404);
  if (route->cross_site == CrossSite::refused) {
    const auto peer = parse_address(request.peer);
    if (is_cross_site(request, peer && is_loopback(*peer), names)) {
      log.warning("route " + std::string(route->name) + " refused a request from another site.");
      return error_page(403);
    }
  }
  try {
    return std::visit(
        [&](const auto& handler) -> Response {
          using Handler = std::decay_t<decltype(handler)>;
          if constexpr (std::is_same_v<Handler, JobFormHandler>) {
            return answer_form<Job>(*route, request, handler, check_job_form);
          } else if constexpr (std::is_same_v<Handler, SettingsFormHandler>) {
            return answer_form<Settings>(*route, request, handler, check_settings_form);
          } else {
            return handled(*route, handler(request));
          }
        },
        route->handler);
  } catch (const std::exception& error) {
    log.error("route " + std::string(route->name) + " failed: " + error.what());
  } catch (...) {
    log.error("route " + std::string(route->name) + " failed with an unknown exception");
  }
  return error_page(500);
}

asio::awaitable<void> Server::State::accept_loop() {
  for (;;) {
    // Each connection on a strand of its own: the stream's time-out handler closes the socket,
    // and must never run beside the connection's own steps on the other I/O thread.
    auto [ec, socket] =
        co_await acceptor.async_accept(asio::make_strand(io), asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      // Out of descriptors and the like: pause rather than spin.
      log.error("cannot accept a connection: " + net_error_text(ec));
      asio::steady_timer pause(io, std::chrono::milliseconds(100));
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    boost::system::error_code peer_ec;
    const auto endpoint = socket.remote_endpoint(peer_ec);
    std::string peer = peer_ec ? std::string() : address_text(endpoint.address());
    const auto strand = socket.get_executor();
    asio::co_spawn(strand, serve_connection(beast::tcp_stream(std::move(socket)), std::move(peer)),
                   connection_ended());
  }
}

// The session: read a request, answer it, and go on while the connection is kept alive. A
// refused request is answered and ends the connection, as its unread bytes cannot be trusted.
template <class Stream>
asio::awaitable<void> Server::State::serve_connection(Stream stream, std::string peer) {
  beast::flat_buffer buffer(READ_BUFFER_LIMIT);
  bool refused = false;
  for (bool first = true; !refused; first = false) {
    RequestReader reader(settings.form_limit);
    // Waiting for the next request on an open connection is the keep-alive.
    set_deadline(stream, first ? settings.timeout : settings.keep_alive);
    const auto status = read_status(reader, co_await read_whole(stream, buffer, reader));
    if (!status) break;
    // Known once the request line is read; the answer to HEAD is its header alone.
    const bool head = reader.request().method == "HEAD";
    Answer answer{error_page(*status)};
    refused = *status != 0;
    if (!refused) {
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
asio::awaitable<beast::error_code> Server::State::read_whole(Stream& stream,
                                                             beast::flat_buffer& buffer,
                                                             RequestReader& reader) const {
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
      auto [ec, n] = co_await http::async_write(stream, go_on, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return ec;
    }
  }
  co_return co_await read_request(stream, buffer, reader, false);
}

std::optional<int> Server::State::read_status(const RequestReader& reader,
                                              beast::error_code read_ec) {
  if (reader.refusal() != 0) return reader.refusal();
  // Refused whole: a form cut off at the limit would store and print shortened values.
  if (read_ec == http::error::body_limit) return 413;
  if (read_ec == http::error::header_limit || read_ec == http::error::buffer_overflow)
    return FIELDS_TOO_LARGE;
  if (read_ec == http::error::end_of_stream || read_ec == beast::error::timeout ||
      read_ec == asio::error::connection_reset || read_ec == asio::error::eof) {
    return std::nullopt;
  }
  if (read_ec) {
    // The parser's complaints are the client's bad request; anything else is the socket's end.
    if (read_ec.category() != http::make_error_code(http::error::bad_target).category())
      return std::nullopt;
    return BAD_REQUEST;
  }
  return 0;
}

asio::awaitable<Server::State::Answer> Server::State::hand_to_worker(RequestReader& reader,
                                                                     const std::string& peer) {
  Answer served{{}, reader.version(), reader.keep_alive() && settings.keep_alive.count() > 0};
  Request request = std::move(reader.request());
  request.peer = peer;
  served.response = co_await asio::co_spawn(
      workers, [this, &request]() -> asio::awaitable<Response> { co_return answer(request); },
      asio::use_awaitable);
  co_return served;
}

template <class Stream>
asio::awaitable<bool> Server::State::write_answer(Stream& stream, Answer answer, bool head) const {
  Response& response = answer.response;
  http::response<http::string_body> message{static_cast<http::status>(response.status),
                                            answer.version};
  if (!response.content_type.empty()) message.set(http::field::content_type, response.content_type);
  if (!response.location.empty()) message.set(http::field::location, response.location);
  message.body() = std::move(response.body);
  message.keep_alive(answer.keep_alive);
  message.prepare_payload();
  set_deadline(stream, settings.timeout);
  const auto as_tuple = asio::as_tuple(asio::use_awaitable);
  boost::system::error_code ec;
  if (head) {
    http::response_serializer<http::string_body> header(message);
    std::tie(ec, std::ignore) = co_await http::async_write_header(stream, header, as_tuple);
  } else {
    std::tie(ec, std::ignore) = co_await http::async_write(stream, message, as_tuple);
  }
  co_return !ec;
}

// Reads off what the client still sends, so closing with unread data does not reset the
// connection before the client has read the answer.
template <class Stream>
asio::awaitable<void> Server::State::drain(Stream& stream) const {
  std::array<char, 4096> scratch;
  set_deadline(stream, settings.timeout);
  for (std::size_t drained = 0; drained < 4 * settings.form_limit + 65536;) {
    auto [ec, n] =
        co_await stream.async_read_some(asio::buffer(scratch), asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    drained += n;
  }
}

BytesServer::BytesServer(const ServerSettings& settings, std::vector<Route> routes) {
  ServerSettings in_force = settings;
  in_force.workers = std::max(1u, in_force.workers);
  state_ = std::make_unique<Server::State>(in_force, std::move(routes), in_force.hosts);
}

BytesServer::~BytesServer() = default;

std::string BytesServer::answer(std::string_view input, std::size_t piece) {
  std::string output;
  asio::io_context& io = state_->io;
  // The last connection ran the context out of work, which left it stopped.
  io.restart();
  asio::co_spawn(
      io,
      state_->serve_connection(BytesStream(io.get_executor(), input, piece, output), "127.0.0.1"),
      state_->connection_ended());
  // Returns once the connection has ended: its handler calls came back from the workers.
  io.run();
  return output;
}

Server::Server(std::unique_ptr<State> state) : state_(std::move(state)) {}

Server::~Server() {
  stop();
  for (auto& thread : state_->io_threads) thread.join();
  // Handlers still running finish first; their answers then go nowhere.
  state_->workers.join();
}

std::uint16_t Server::port() const {
  return state_->port;
}

void Server::wait() {
  std::unique_lock guard(state_->lock);
  state_->changed.wait(guard, [&] { return state_->stopped; });
}

void Server::stop() {
  {
    std::lock_guard guard(state_->lock);
    state_->stopped = true;
  }
  state_->io.stop();
  state_->changed.notify_all();
}

namespace {

// The settings in force and this computer's names, as the start-up lines give them.
void print_settings(const Log& log, const ServerSettings& in_force,
                    const Result<std::vector<std::string>>& own_names) {
  log.info("settings from " + in_force.source);
  log.info("  address: " + in_force.address);
  log.info("  port: " + std::to_string(in_force.port));
  log.info("  workers: " + std::to_string(in_force.workers));
  log.info("  keep-alive: " + std::to_string(in_force.keep_alive.count()) + " s");
  log.info("  read and write time-outs: " + std::to_string(in_force.timeout.count()) + " s");
  log.info("  form limit: " + std::to_string(in_force.form_limit) + " bytes");
  log.info("  log level: " + level_text(in_force.log_level));
  log.info("  hosts: " + (in_force.hosts.empty() ? "(none)" : joined(in_force.hosts)));
  if (own_names) {
    log.info("  this computer's host names: " + joined(*own_names));
  } else {
    log.warning("cannot read this computer's host names: " + own_names.message());
  }
}

// Opens, binds and listens; the message says where and why not.
Status listen_on(tcp::acceptor& acceptor, const tcp::endpoint& endpoint, const std::string& where) {
  boost::system::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("cannot bind " + where + ": " + net_error_text(ec));
  return {};
}

}  // namespace

void Server::State::run() {
  asio::co_spawn(io, accept_loop(), [log = &log](std::exception_ptr escaped) {
    if (escaped) log->error("accepting connections failed: " + exception_text(escaped));
  });
  for (int i = 0; i < IO_THREADS; ++i) {
    io_threads.emplace_back([io = &io, log = &log] {
      // A handler that throws ends its own work only; the thread goes on running the others.
      for (;;) {
        try {
          io->run();
          return;
        } catch (...) {
          log->error("an I/O handler failed: " + exception_text(std::current_exception()));
        }
      }
    });
  }
}

Result<std::unique_ptr<Server>> Server::start(const ServerSettings& settings,
                                              std::vector<Route> routes) {
  ServerSettings in_force = settings;
  if (in_force.workers == 0)
    in_force.workers = std::max(1u, std::thread::hardware_concurrency()) * 2;
  // Read once at start, not for every request.
  auto own_names = platform::host_names();
  std::vector<std::string> names = own_names ? *own_names : std::vector<std::string>{};
  names.insert(names.end(), in_force.hosts.begin(), in_force.hosts.end());
  auto state = std::make_unique<State>(in_force, std::move(routes), std::move(names));
  const Log& log = state->log;
  print_settings(log, in_force, own_names);

  const std::string where = in_force.address + ":" + std::to_string(in_force.port);
  auto address = parse_listen_address(in_force.address);
  if (!address) {
    log.error("cannot bind " + where + ": not an IP address");
    return fail("cannot bind " + where + ": not an IP address");
  }
  if (auto listening = listen_on(state->acceptor, {*address, in_force.port}, where); !listening) {
    log.error(listening.message());
    return listening.error();
  }
  boost::system::error_code ec;
  state->port = state->acceptor.local_endpoint(ec).port();
  state->run();
  const bool v6 = address->is_v6();
  log.info("serving on http://" + std::string(v6 ? "[" : "") + in_force.address +
           std::string(v6 ? "]" : "") + ":" + std::to_string(state->port));
  return std::unique_ptr<Server>(new Server(std::move(state)));
}

}  // namespace qor::console
