#include "link/http_client.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/grammar/error.hpp>
#include <boost/url/parse.hpp>
#include <exception>
#include <optional>

namespace qor {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

constexpr auto as_result = asio::as_tuple(asio::use_awaitable);

std::string seconds_text(std::chrono::milliseconds span) {
  auto ms = span.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
  return std::to_string(ms) + " ms";
}

struct Target {
  std::string host;           // without brackets, for connecting
  std::string port;           // "80" when the address names none
  std::string host_and_port;  // as written in the address, for the Host header
  std::string resource;       // path and query
};

Error uri_error(std::string_view text, boost::system::error_code error) {
  // Boost.URL's word for a character that the grammar cannot place.
  std::string why = error == boost::urls::grammar::error::leftover
                        ? "it holds a character that cannot stand there"
                        : error.message();
  return fail("invalid URI " + std::string(text) + ": " + why);
}

Result<Target> read_target(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return uri_error(url, parsed.error());
  const auto& u = *parsed;
  if (u.scheme_id() != boost::urls::scheme::http) {
    return fail("unsupported address " + std::string(url) + ": only http:// is supported");
  }
  Target target;
  target.host = u.host_address();
  target.port = u.has_port() && !u.port().empty() ? std::string(u.port()) : "80";
  target.host_and_port = u.encoded_host_and_port();
  target.resource = u.encoded_path().empty() ? "/" : std::string(u.encoded_path());
  if (u.has_query()) target.resource += "?" + std::string(u.encoded_query());
  return target;
}

}  // namespace

struct HttpAnswer::Connection {
  explicit Connection(const asio::any_io_executor& executor) : stream(executor) {}

  beast::tcp_stream stream;
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  std::chrono::steady_clock::time_point deadline;
  std::chrono::milliseconds answer_bound{};
  std::string peer;  // host:port, for the error texts
  std::vector<std::pair<std::string, std::string>> headers;
};

HttpAnswer::HttpAnswer(std::unique_ptr<Connection> connection)
    : connection_(std::move(connection)) {}
HttpAnswer::HttpAnswer(HttpAnswer&&) noexcept = default;
HttpAnswer& HttpAnswer::operator=(HttpAnswer&&) noexcept = default;
HttpAnswer::~HttpAnswer() = default;

unsigned HttpAnswer::status() const {
  return connection_->parser.get().result_int();
}

const std::vector<std::pair<std::string, std::string>>& HttpAnswer::headers() const {
  return connection_->headers;
}

Status check_uri(std::string_view text) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return uri_error(text, parsed.error());
  return {};
}

HttpClient::HttpClient(asio::any_io_executor executor) : executor_(std::move(executor)) {}

asio::awaitable<Result<HttpAnswer>> HttpClient::get(std::string url, HttpBounds bounds) {
  auto target = read_target(url);
  if (!target) co_return target.error();
  const auto connect_deadline = std::chrono::steady_clock::now() + bounds.connect;

  auto connection = std::make_unique<HttpAnswer::Connection>(executor_);
  connection->peer = target->host + ":" + target->port;
  const std::string& peer = connection->peer;

  tcp::resolver resolver(executor_);
  auto [resolve_error, endpoints] =
      co_await resolver.async_resolve(target->host, target->port, as_result);
  if (resolve_error) {
    co_return fail("cannot resolve " + target->host + ": " + resolve_error.message());
  }

  // Resolving counts against the connect bound; the connect gets what remains of it.
  connection->stream.expires_at(connect_deadline);
  auto [connect_error, endpoint] = co_await connection->stream.async_connect(endpoints, as_result);
  if (connect_error == beast::error::timeout) {
    co_return fail("cannot connect to " + peer + ": no connection within " +
                   seconds_text(bounds.connect));
  }
  if (connect_error) co_return fail("cannot connect to " + peer + ": " + connect_error.message());

  connection->deadline = std::chrono::steady_clock::now() + bounds.answer;
  connection->answer_bound = bounds.answer;
  connection->stream.expires_at(connection->deadline);
  http::request<http::empty_body> request{http::verb::get, target->resource, 11};
  request.set(http::field::host, target->host_and_port);
  auto [write_error, written] = co_await http::async_write(connection->stream, request, as_result);
  (void)written;
  if (write_error == beast::error::timeout) {
    co_return fail("cannot send the request to " + peer + ": no progress within " +
                   seconds_text(bounds.answer));
  }
  if (write_error) {
    co_return fail("cannot send the request to " + peer + ": " + write_error.message());
  }

  auto [read_error, read] = co_await http::async_read_header(connection->stream, connection->buffer,
                                                             connection->parser, as_result);
  (void)read;
  if (read_error == beast::error::timeout) {
    co_return fail("no answer from " + peer + " within " + seconds_text(bounds.answer));
  }
  if (read_error) co_return fail("bad answer from " + peer + ": " + read_error.message());

  for (const auto& field : connection->parser.get()) {
    connection->headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  co_return HttpAnswer(std::move(connection));
}

asio::awaitable<Result<std::string>> HttpClient::read_body(HttpAnswer& answer) {
  auto& connection = *answer.connection_;
  if (!connection.parser.is_done()) {
    connection.stream.expires_at(connection.deadline);
    auto [error, read] = co_await http::async_read(connection.stream, connection.buffer,
                                                   connection.parser, as_result);
    (void)read;
    if (error == beast::error::timeout) {
      co_return fail("the answer from " + connection.peer + " was not whole within " +
                     seconds_text(connection.answer_bound));
    }
    if (error) {
      co_return fail("the answer's body from " + connection.peer +
                     " broke off: " + error.message());
    }
  }
  co_return connection.parser.release().body();
}

Status run_to_completion(const std::function<asio::awaitable<Status>()>& body) {
  std::optional<Status> result;
  try {
    asio::io_context context;
    asio::co_spawn(context, body(), [&result](std::exception_ptr thrown, Status status) {
      if (!thrown) {
        result = std::move(status);
        return;
      }
      try {
        std::rethrow_exception(thrown);
      } catch (const std::exception& e) {
        result = fail(e.what());
      } catch (...) {
        result = fail("unknown failure");
      }
    });
    context.run();
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  if (!result) return fail("the run ended before its work was done");
  return std::move(*result);
}

}  // namespace qor
