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
#include <type_traits>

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

class Log {
 public:
  explicit Log(LogLevel level) : level_(level) {}
  void info(std::string_view text) const { write(LogLevel::normal, "console: ", text); }
  void warning(std::string_view text) const { write(LogLevel::normal, "console warning: ", text); }
  void error(std::string_view text) const { write(LogLevel::critical, "console error: ", text); }

 private:
  void write(LogLevel least, std::string_view prefix, std::string_view text) const {
    if (level_ < least) return;
    std::string line(prefix);
    line += text;
    platform::print_out(line);
  }
  LogLevel level_;
};

std::string level_text(LogLevel level) {
  switch (level) {
    case LogLevel::off:
      return "off";
    case LogLevel::critical:
      return "critical";
    case LogLevel::normal:
      return "normal";
    case LogLevel::debug:
      return "debug";
  }
  return "normal";
}

std::string dotted(const std::array<unsigned char, 16>& bytes) {
  return std::to_string(bytes[12]) + "." + std::to_string(bytes[13]) + "." +
         std::to_string(bytes[14]) + "." + std::to_string(bytes[15]);
}

// The standard text form, the same on every platform: RFC 5952 for IPv6, and the last 32 bits
// of an IPv4-mapped or IPv4-compatible address in dotted form.
std::string address_text(const asio::ip::address& address) {
  if (address.is_v4()) return address.to_v4().to_string();
  const auto bytes = address.to_v6().to_bytes();
  std::array<unsigned, 8> words{};
  for (std::size_t i = 0; i < 8; ++i) words[i] = bytes[2 * i] * 256u + bytes[2 * i + 1];

  const bool high_zero =
      std::all_of(words.begin(), words.begin() + 5, [](unsigned w) { return w == 0; });
  if (high_zero && words[5] == 0xffff) return "::ffff:" + dotted(bytes);
  if (high_zero && words[5] == 0 && words[6] != 0) return "::" + dotted(bytes);
  if (high_zero && words[5] == 0 && words[6] == 0 && words[7] > 1) return "::" + dotted(bytes);

  // The longest run of two or more zero words becomes "::"; the first of equal runs wins.
  std::size_t best_start = 8, best_length = 0;
  for (std::size_t i = 0; i < 8;) {
    if (words[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && words[j] == 0) ++j;
    if (j - i > best_length && j - i >= 2) {
      best_start = i;
      best_length = j - i;
    }
    i = j;
  }
  std::string text;
  static constexpr char HEX[] = "0123456789abcdef";
  for (std::size_t i = 0; i < 8; ++i) {
    if (i == best_start) {
      text += "::";
      i += best_length - 1;
      continue;
    }
    if (!text.empty() && text.back() != ':') text += ':';
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      unsigned digit = (words[i] >> shift) & 0xf;
      if (digit != 0 || started || shift == 0) {
        text += HEX[digit];
        started = true;
      }
    }
  }
  return text;
}

std::optional<asio::ip::address> parse_address(std::string_view text) {
  // Windows' parser also takes brackets and a port after the address; only the bare address
  // counts here, as on every other system.
  if (text.find_first_of("[]") != std::string_view::npos) return std::nullopt;
  boost::system::error_code ec;
  auto address = asio::ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  if (address.is_v4() && text.find(':') != std::string_view::npos) return std::nullopt;
  return address;
}

bool is_loopback(const asio::ip::address& address) {
  if (address.is_v4()) return address.to_v4().is_loopback();
  const auto v6 = address.to_v6();
  if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).is_loopback();
  return v6.is_loopback();
}

bool is_form_content_type(std::optional<std::string_view> value) {
  if (!value) return false;
  std::string_view type = value->substr(0, value->find(';'));
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
  while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) type.remove_prefix(1);
  return beast::iequals(type, FORM_CONTENT_TYPE);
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

std::string os_text(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category()) return platform::os_error_text(ec.value());
  return ec.message();
}

// A connection's client as bytes: reads give the input in pieces, writes are kept. It has no
// deadlines; its input ends instead.
class BytesStream {
 public:
  using executor_type = asio::any_io_executor;
  BytesStream(executor_type executor, std::string_view input, std::size_t piece,
              std::string& output)
      : executor_(std::move(executor)),
        input_(input),
        piece_(std::max<std::size_t>(piece, 1)),
        output_(output) {}

  executor_type get_executor() const { return executor_; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const Buffers& into) {
          boost::system::error_code ec;
          std::size_t n = 0;
          if (asio::buffer_size(into) > 0) {
            if (input_.empty()) {
              ec = asio::error::eof;
            } else {
              n = asio::buffer_copy(into,
                                    asio::buffer(input_.data(), std::min(piece_, input_.size())));
              input_.remove_prefix(n);
            }
          }
          complete(std::move(handler), ec, n);
        },
        token, buffers);
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const Buffers& from) {
          const std::size_t n = asio::buffer_size(from);
          const std::size_t at = output_.size();
          output_.resize(at + n);
          asio::buffer_copy(asio::buffer(output_.data() + at, n), from);
          complete(std::move(handler), {}, n);
        },
        token, buffers);
  }

 private:
  template <class Handler>
  void complete(Handler handler, boost::system::error_code ec, std::size_t n) {
    auto executor = asio::get_associated_executor(handler, executor_);
    asio::post(executor, beast::bind_front_handler(std::move(handler), ec, n));
  }

  executor_type executor_;
  std::string_view input_;
  std::size_t piece_;
  std::string& output_;
};

void set_deadline(beast::tcp_stream& stream, std::chrono::seconds bound) {
  stream.expires_after(bound);
}
void set_deadline(BytesStream&, std::chrono::seconds) {}
void clear_deadline(beast::tcp_stream& stream) {
  stream.expires_never();
}
void clear_deadline(BytesStream&) {}
void end_sending(beast::tcp_stream& stream) {
  boost::system::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
}
void end_sending(BytesStream&) {}

}  // namespace

Result<ClientIp> client_ip(const Request& request) {
  auto peer = parse_address(request.peer);
  if (peer && is_loopback(*peer)) {
    if (auto real = request.header("X-Real-IP")) {
      if (auto address = parse_address(*real)) return ClientIp{address_text(*address)};
    }
  }
  if (peer) return ClientIp{address_text(*peer)};
  return fail("the client's address is unknown");
}

struct Server::State {
  State(const ServerSettings& s, std::vector<Route> r)
      : settings(s), routes(std::move(r)), log(s.log_level), workers(s.workers), acceptor(io) {}

  Response answer(const Request& request) const;
  template <class Record, class Handler>
  Response answer_form(const Route& route, const Request& request, const Handler& handler,
                       FormCheck<Record> (*check)(std::string_view)) const;
  Response handled(const Route& route, Result<Response> result) const;
  asio::awaitable<void> accept_loop();
  template <class Stream>
  asio::awaitable<void> serve_connection(Stream stream, std::string peer);

  ServerSettings settings;
  std::vector<Route> routes;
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
      log.error("cannot accept a connection: " + os_text(ec));
      asio::steady_timer pause(io, std::chrono::milliseconds(100));
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    boost::system::error_code peer_ec;
    const auto endpoint = socket.remote_endpoint(peer_ec);
    std::string peer = peer_ec ? std::string() : address_text(endpoint.address());
    const auto strand = socket.get_executor();
    asio::co_spawn(strand, serve_connection(beast::tcp_stream(std::move(socket)), std::move(peer)),
                   asio::detached);
  }
}

template <class Stream>
asio::awaitable<void> Server::State::serve_connection(Stream stream, std::string peer) {
  beast::flat_buffer buffer;
  const auto as_tuple = asio::as_tuple(asio::use_awaitable);
  bool unread_body = false;

  for (bool first = true;; first = false) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(settings.form_limit);
    // Waiting for the next request on an open connection is the keep-alive.
    set_deadline(stream, first ? settings.timeout : settings.keep_alive);
    auto [header_ec, header_bytes] =
        co_await http::async_read_header(stream, buffer, parser, as_tuple);
    if (!header_ec) {
      set_deadline(stream, settings.timeout);
      if (!parser.is_done()) {
        auto expect = parser.get()[http::field::expect];
        if (beast::iequals(expect, "100-continue")) {
          http::response<http::empty_body> go_on{http::status::continue_, parser.get().version()};
          auto [continue_ec, n] = co_await http::async_write(stream, go_on, as_tuple);
          if (continue_ec) break;
        }
      }
      auto [body_ec, body_bytes] = co_await http::async_read(stream, buffer, parser, as_tuple);
      header_ec = body_ec;
    }
    Response response;
    bool keep_alive = false;
    unsigned version = 11;
    if (header_ec == http::error::body_limit) {
      // Refused whole: a form cut off at the limit would store and print shortened values.
      response = error_page(413);
      unread_body = true;
    } else if (header_ec == http::error::end_of_stream || header_ec == beast::error::timeout ||
               header_ec == asio::error::connection_reset || header_ec == asio::error::eof) {
      break;
    } else if (header_ec) {
      if (header_ec.category() != http::make_error_code(http::error::bad_target).category()) break;
      response = error_page(400);
      unread_body = true;
    } else {
      auto& message = parser.get();
      version = message.version();
      Request request;
      request.method = std::string(message.method_string());
      const std::string_view target = message.target();
      const auto question = target.find('?');
      request.path = std::string(target.substr(0, question));
      if (question != std::string_view::npos)
        request.query = std::string(target.substr(question + 1));
      for (const auto& field : message) {
        request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
      }
      request.peer = peer;
      request.body = std::move(message.body());
      keep_alive = message.keep_alive() && settings.keep_alive.count() > 0;

      clear_deadline(stream);
      response = co_await asio::co_spawn(
          workers, [this, &request]() -> asio::awaitable<Response> { co_return answer(request); },
          asio::use_awaitable);
    }

    http::response<http::string_body> message{static_cast<http::status>(response.status), version};
    if (!response.content_type.empty())
      message.set(http::field::content_type, response.content_type);
    if (!response.location.empty()) message.set(http::field::location, response.location);
    message.body() = std::move(response.body);
    message.keep_alive(keep_alive);
    message.prepare_payload();
    set_deadline(stream, settings.timeout);
    auto [write_ec, written] = co_await http::async_write(stream, message, as_tuple);
    if (write_ec || !keep_alive) break;
  }
  end_sending(stream);
  if (unread_body) {
    // Read off what the client still sends, so closing with unread data does not reset the
    // connection before the client has read the answer.
    std::array<char, 4096> scratch;
    set_deadline(stream, settings.timeout);
    for (std::size_t drained = 0; drained < 4 * settings.form_limit + 65536;) {
      auto [read_ec, n] = co_await stream.async_read_some(asio::buffer(scratch), as_tuple);
      if (read_ec) break;
      drained += n;
    }
  }
}

std::string answer_connection(const ServerSettings& settings, std::vector<Route> routes,
                              std::string_view input, std::size_t piece) {
  ServerSettings in_force = settings;
  in_force.workers = std::max(1u, in_force.workers);
  Server::State state(in_force, std::move(routes));
  std::string output;
  asio::co_spawn(state.io,
                 state.serve_connection(BytesStream(state.io.get_executor(), input, piece, output),
                                        "127.0.0.1"),
                 asio::detached);
  state.io.run();
  state.workers.join();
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

Result<std::unique_ptr<Server>> Server::start(const ServerSettings& settings,
                                              std::vector<Route> routes) {
  ServerSettings in_force = settings;
  if (in_force.workers == 0)
    in_force.workers = std::max(1u, std::thread::hardware_concurrency()) * 2;
  auto state = std::make_unique<State>(in_force, std::move(routes));
  const Log& log = state->log;
  log.info("settings from " + in_force.source);
  log.info("  address: " + in_force.address);
  log.info("  port: " + std::to_string(in_force.port));
  log.info("  workers: " + std::to_string(in_force.workers));
  log.info("  keep-alive: " + std::to_string(in_force.keep_alive.count()) + " s");
  log.info("  read and write time-outs: " + std::to_string(in_force.timeout.count()) + " s");
  log.info("  form limit: " + std::to_string(in_force.form_limit) + " bytes");
  log.info("  log level: " + level_text(in_force.log_level));

  const std::string where = in_force.address + ":" + std::to_string(in_force.port);
  auto address = parse_address(in_force.address);
  if (!address) {
    log.error("cannot bind " + where + ": not an IP address");
    return fail("cannot bind " + where + ": not an IP address");
  }
  const tcp::endpoint endpoint(*address, in_force.port);
  boost::system::error_code ec;
  auto& acceptor = state->acceptor;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    const std::string message = "cannot bind " + where + ": " + os_text(ec);
    log.error(message);
    return fail(message);
  }
  state->port = acceptor.local_endpoint(ec).port();

  asio::co_spawn(state->io, state->accept_loop(), asio::detached);
  for (int i = 0; i < IO_THREADS; ++i) {
    state->io_threads.emplace_back([io = &state->io] { io->run(); });
  }
  const bool v6 = address->is_v6();
  log.info("serving on http://" + std::string(v6 ? "[" : "") + in_force.address +
           std::string(v6 ? "]" : "") + ":" + std::to_string(state->port));
  return std::unique_ptr<Server>(new Server(std::move(state)));
}

}  // namespace qor::console
