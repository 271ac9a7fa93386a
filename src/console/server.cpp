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
#include "console/client_ip.h"
#include "console/cross_site.h"
#include "console/request_reader.h"
#include "console/server_log.h"
#include "console/session.h"
#include "net/error_text.h"
#include "net/no_throw.h"
#include "platform/platform.h"
#include "records/form.h"
#include "records/unicode.h"

namespace qor::console {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

constexpr std::string_view FORM_CONTENT_TYPE = "application/x-www-form-urlencoded";

// Compares only the media type before any ";" parameter, trimmed and ignoring case, so
// "Application/X-WWW-Form-Urlencoded; charset=UTF-8" matches; a header without ";" is compared
// whole, and a missing header is never a form.
bool is_form_content_type(std::optional<std::string_view> value) {
  if (!value) return false;
  return equals_ignoring_case(trimmed(value->substr(0, value->find(';'))), FORM_CONTENT_TYPE);
}

// Joins with ", " between names and none before the first; an empty list gives an empty text.
std::string joined(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) text += (text.empty() ? "" : ", ") + name;
  return text;
}

}  // namespace

// The title is the status and Beast's reason phrase, so 404 gives "404 Not Found" in both the
// title and the heading; the same page serves every refusal and failure below.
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

// A failed result is logged with its route's name and answered with a plain 500, so the failure's
// message reaches only the log, never the client.
Response Server::State::handled(const Route& route, Result<Response> result) const {
  if (result) return std::move(result.value());
  log.error("route " + std::string(route.name) + " failed: " + result.message());
  return error_page(500);
}

template <class Record, class Handler>
Response Server::State::answer_form(const Route& route, const Request& request,
                                    const Handler& handler,
                                    FormCheck<Record> (*check)(std::string_view)) const {
  // The checks run in this order: client address, content type, UTF-8, then the form itself; a
  // missing client address is the server's own failure, so it answers 500 rather than blaming the
  // request.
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
  // The raw body is checked before the form check sees it, so a check never receives invalid
  // UTF-8.
  if (!is_utf8(request.body)) {
    log.error("route " + std::string(route.name) + ": the form body is not valid UTF-8.");
    return error_page(500);
  }
  // Each answer of the check picks one status: malformed gives 400, unprocessable gives 422, and
  // only accepted reaches the handler, which receives the record moved out of the check.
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

// Routes are searched in order for an exact match of method and path, so the first matching route
// wins; no match is a 404 before any cross-site check.
Response Server::State::answer(const Request& request) const {
  auto route = std::find_if(routes.begin(), routes.end(), [&](const Route& r) {
    return r.method == request.method && r.path == request.path;
  });
  if (route == routes.end()) return error_page(404);
  if (route->cross_site == CrossSite::refused) {
    // A peer text that does not parse as an address counts as not loopback for the cross-site
    // test.
    const auto peer = parse_address(request.peer);
    if (is_cross_site(request, peer && is_loopback(*peer), names)) {
      log.warning("route " + std::string(route->name) + " refused a request from another site.");
      return error_page(403);
    }
  }
  // The handler variant picks the path: the job and settings form handlers get their form parsed
  // and checked first, any other handler gets the request as it is; an exception from any of them
  // is logged and answered with 500.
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
    auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(io), net::no_throw);
    // An aborted accept means the acceptor was closed or the context stopped, which ends the loop
    // for good.
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      // Out of descriptors and the like: pause rather than spin.
      log.error("cannot accept a connection: " + net::error_text(ec));
      // Any other accept error is logged and retried after 100 ms.
      asio::steady_timer pause(io, std::chrono::milliseconds(100));
      co_await pause.async_wait(net::no_throw);
      continue;
    }
    // A browser waits for each answer, and a "100 Continue" is followed by the final answer:
    // neither may wait for the acknowledgement of the write before.
    boost::system::error_code peer_ec;
    // The option's error is not acted on: `peer_ec` is overwritten by the next call, and only the
    // endpoint's failure decides the peer text.
    socket.set_option(tcp::no_delay(true), peer_ec);
    const auto endpoint = socket.remote_endpoint(peer_ec);
    // An endpoint that cannot be read leaves the peer empty rather than refusing the connection.
    std::string peer = peer_ec ? std::string() : address_text(endpoint.address());
    // The socket's executor is the strand it was accepted on, so the connection's coroutine and
    // its stream's handlers share that strand.
    const auto strand = socket.get_executor();
    asio::co_spawn(strand, serve_connection(beast::tcp_stream(std::move(socket)), std::move(peer)),
                   connection_ended());
  }
}

Server::State::ReadOutcome Server::State::read_outcome(const RequestReader& reader,
                                                       beast::error_code read_ec) {
  // The mapping from read error to outcome: a refusal by the reader keeps the reader's own status,
  // a body over the limit is 413, a head too large is 431, an ended or timed-out connection is
  // closed without an answer.
  if (read_ec == RequestError::refused) return {ReadOutcome::refuse, reader.refusal()};
  // Refused whole: a form cut off at the limit would store and print shortened values.
  if (read_ec == http::error::body_limit) return {ReadOutcome::refuse, 413};
  if (read_ec == http::error::header_limit || read_ec == http::error::buffer_overflow)
    return {ReadOutcome::refuse, FIELDS_TOO_LARGE};
  if (read_ec == http::error::end_of_stream || read_ec == beast::error::timeout ||
      read_ec == asio::error::connection_reset || read_ec == asio::error::eof) {
    return {ReadOutcome::close};
  }
  if (read_ec) {
    // The parser's complaints are the client's bad request; anything else is the socket's end.
    if (read_ec.category() != http::make_error_code(http::error::bad_target).category())
      return {ReadOutcome::close};
    return {ReadOutcome::refuse, BAD_REQUEST};
  }
  return {ReadOutcome::serve};
}

asio::awaitable<Server::State::Answer> Server::State::hand_to_worker(RequestReader& reader,
                                                                     const std::string& peer) {
  // The connection is kept open only if the client asks for it and the keep-alive setting is above
  // 0 seconds.
  Answer served{{}, reader.version(), reader.keep_alive() && settings.keep_alive.count() > 0};
  // The request is moved out of the reader, so the reader's request is empty once this returns.
  Request request = std::move(reader.request());
  request.peer = peer;
  // `answer` runs on the worker pool, since handlers block; the request is captured by reference,
  // which holds because this coroutine waits for the worker's result before `request` goes out of
  // scope.
  served.response = co_await asio::co_spawn(
      workers, [this, &request]() -> asio::awaitable<Response> { co_return answer(request); },
      asio::use_awaitable);
  co_return served;
}

Server::Server(std::unique_ptr<State> state) : state_(std::move(state)) {}

Server::~Server() {
  // Stopping the context first makes every I/O thread's `run` return, so the joins below finish.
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
  // The predicate makes a stop that came before this call return at once, and guards against
  // spurious wake-ups.
  state_->changed.wait(guard, [&] { return state_->stopped; });
}

void Server::stop() {
  {
    std::lock_guard guard(state_->lock);
    // The flag is set under the lock before the notify, so a waiter cannot check it and then miss
    // the wake-up.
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
  // An empty host list is printed as "(none)" rather than as an empty text.
  log.info("  hosts: " + (in_force.hosts.empty() ? "(none)" : joined(in_force.hosts)));
  if (own_names) {
    log.info("  this computer's host names: " + joined(*own_names));
  } else {
    // Failing to read this computer's names is only a warning: the server still starts, with the
    // configured hosts as its only names.
    log.warning("cannot read this computer's host names: " + own_names.message());
  }
}

// Opens, binds and listens; the message says where and why not.
Status listen_on(tcp::acceptor& acceptor, const tcp::endpoint& endpoint, const std::string& where) {
  // Each step runs only if every step before it succeeded, so the message carries the first error;
  // address reuse is set before bind, as the option requires.
  boost::system::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("cannot bind " + where + ": " + net::error_text(ec));
  return {};
}

}  // namespace

void Server::State::run() {
  // The accept loop is spawned before any thread runs the context; an exception that escapes it is
  // logged and accepting stops.
  asio::co_spawn(io, accept_loop(), [log = &log](std::exception_ptr escaped) {
    if (escaped) log->error("accepting connections failed: " + exception_text(escaped));
  });
  for (int i = 0; i < IO_THREADS; ++i) {
    // `IO_THREADS` threads all run the same context, so a connection's steps may land on any of
    // them; only the strand keeps one connection's steps from running side by side.
    io_threads.emplace_back([io = &io, log = &log] {
      // A handler that throws ends its own work only; the thread goes on running the others.
      for (;;) {
        try {
          io->run();
          // `run` returns normally once the context is stopped or runs out of work, which ends the
          // thread.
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
  // A worker count of 0 means the default, twice the hardware threads.
  if (in_force.workers == 0) in_force.workers = default_workers();
  // Read once at start, not for every request.
  auto own_names = platform::host_names();
  // The names used for the cross-site test are this computer's own names followed by the
  // configured hosts; if the own names cannot be read, only the configured hosts remain.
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
  // The port is read back from the bound socket, so asking for port 0 reports the port the system
  // chose.
  state->port = state->acceptor.local_endpoint(ec).port();
  state->run();
  const bool v6 = address->is_v6();
  log.info("serving on http://" + std::string(v6 ? "[" : "") + in_force.address +
           std::string(v6 ? "]" : "") + ":" + std::to_string(state->port));
  return std::unique_ptr<Server>(new Server(std::move(state)));
}

}  // namespace qor::console
