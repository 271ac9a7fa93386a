#include "link/http_client.h"

#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/grammar/error.hpp>
#include <boost/url/parse.hpp>
#include <cstddef>
#include <cstdint>

#include "base/duration_text.h"
#include "net/connect.h"
#include "net/error_text.h"
#include "net/no_throw.h"

namespace qor {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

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

// Bounds on what an answer may hold. Real answers stay far below them: the control software's
// JSON is a few KiB with a handful of short header fields, the laser's answer a few bytes.
constexpr std::size_t FIELD_LIMIT = 8 * 1024;                // name and value of one field
constexpr std::size_t ANSWER_FIELDS_LIMIT = 32 * 1024;       // all header and trailer fields
constexpr std::size_t CHUNK_EXTENSION_LIMIT = 4 * 1024;      // the extensions of one chunk
constexpr std::size_t BODY_LIMIT = 1024 * 1024;              // hundreds of times any real answer
constexpr std::size_t ANSWER_READ_BUFFER_LIMIT = 64 * 1024;  // one header, chunk line or trailer

std::string bytes_text(std::size_t limit) {
  return std::to_string(limit) + " bytes";
}

// One answer, read within the bounds above. A crossed bound stops the parse and names itself
// for the error text; trailer fields are counted but not kept, as nothing reads them.
class AnswerParser final : public http::basic_parser<false> {
 public:
  AnswerParser() {
    header_limit(static_cast<std::uint32_t>(ANSWER_READ_BUFFER_LIMIT));
    // Checked here instead, so that a long body fails where the body is read.
    body_limit(boost::none);
  }

  unsigned status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string crossed;  // the bound that the answer crossed, empty while it keeps to them

 private:
  void cross(beast::error_code& ec, std::string what) {
    crossed = std::move(what);
    ec = http::error::header_limit;
  }

  // Only answers are read here.
  void on_request_impl(http::verb, beast::string_view, beast::string_view, int,
                       beast::error_code& ec) override {
    ec = http::error::bad_version;
  }

  void on_response_impl(int code, beast::string_view, int, beast::error_code&) override {
    status = static_cast<unsigned>(code);
  }

  void on_field_impl(http::field, beast::string_view name, beast::string_view value,
                     beast::error_code& ec) override {
    const char* part = in_trailer_ ? "trailer" : "header";
    std::size_t size = name.size() + value.size();
    if (size > FIELD_LIMIT) {
      return cross(ec, std::string("a ") + part + " field longer than " + bytes_text(FIELD_LIMIT));
    }
    fields_ += size;
    if (fields_ > ANSWER_FIELDS_LIMIT) {
      return cross(ec, std::string(in_trailer_ ? "header and trailer" : "header") +
                           " fields longer than " + bytes_text(ANSWER_FIELDS_LIMIT) + " in all");
    }
    if (!in_trailer_) headers.emplace_back(std::string(name), std::string(value));
  }

  void on_header_impl(beast::error_code&) override { in_trailer_ = true; }

  void on_body_init_impl(const boost::optional<std::uint64_t>& length,
                         beast::error_code& ec) override {
    if (!length) return;
    if (*length > BODY_LIMIT) return cross(ec, body_too_long());
    body.reserve(static_cast<std::size_t>(*length));
  }

  std::size_t on_body_impl(beast::string_view piece, beast::error_code& ec) override {
    return take(piece, ec);
  }

  void on_chunk_header_impl(std::uint64_t, beast::string_view extensions,
                            beast::error_code& ec) override {
    if (extensions.size() > CHUNK_EXTENSION_LIMIT) {
      cross(ec, "a chunk extension longer than " + bytes_text(CHUNK_EXTENSION_LIMIT));
    }
  }

  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view piece,
                                 beast::error_code& ec) override {
    return take(piece, ec);
  }

  void on_finish_impl(beast::error_code&) override {}

  std::size_t take(beast::string_view piece, beast::error_code& ec) {
    if (piece.size() > BODY_LIMIT - body.size()) {
      cross(ec, body_too_long());
      return 0;
    }
    body.append(piece.data(), piece.size());
    return piece.size();
  }

  static std::string body_too_long() { return "a body longer than " + bytes_text(BODY_LIMIT); }

  bool in_trailer_ = false;
  std::size_t fields_ = 0;
};

// What filled the read buffer after the header: a chunk line that never ends, or the trailer
// (the last chunk's line is whole, and the parser waits for the trailer's end).
std::string overflow_text(const beast::flat_buffer& buffer) {
  auto data = buffer.data();
  std::string_view rest(static_cast<const char*>(data.data()), data.size());
  if (rest.substr(0, 2) == "\r\n") rest.remove_prefix(2);  // the end of the chunk before
  const char* what = rest.find("\r\n") == std::string_view::npos ? "a chunk line" : "a trailer";
  return std::string(what) + " longer than " + bytes_text(ANSWER_READ_BUFFER_LIMIT);
}

}  // namespace

struct HttpAnswer::Connection {
  explicit Connection(const asio::any_io_executor& executor) : stream(executor) {}

  beast::tcp_stream stream;
  beast::flat_buffer buffer{ANSWER_READ_BUFFER_LIMIT};
  AnswerParser parser;
  std::chrono::steady_clock::time_point deadline;
  std::chrono::milliseconds answer_bound{};
  std::string peer;  // host:port, for the error texts
};

HttpAnswer::HttpAnswer(std::unique_ptr<Connection> connection)
    : connection_(std::move(connection)) {}
HttpAnswer::HttpAnswer(HttpAnswer&&) noexcept = default;
HttpAnswer& HttpAnswer::operator=(HttpAnswer&&) noexcept = default;
HttpAnswer::~HttpAnswer() = default;

unsigned HttpAnswer::status() const {
  return connection_->parser.status;
}

const std::vector<std::pair<std::string, std::string>>& HttpAnswer::headers() const {
  return connection_->parser.headers;
}

Status check_uri(std::string_view text) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return uri_error(text, parsed.error());
  return {};
}

namespace {

std::string connect_failure_text(const net::ConnectFailure& failed, const std::string& peer,
                                 const std::string& host, std::chrono::milliseconds bound) {
  switch (failed.fault) {
    case net::ConnectFault::resolve_ran_out:
      return "cannot connect to " + peer + ": " + host + " was not resolved within " +
             seconds_text(bound);
    case net::ConnectFault::resolve_failed:
      return "cannot resolve " + host + ": " + net::error_text(failed.error);
    case net::ConnectFault::connect_ran_out:
      return "cannot connect to " + peer + ": no connection within " + seconds_text(bound);
    case net::ConnectFault::connect_failed:
    case net::ConnectFault::set_up_failed:
      break;
  }
  return "cannot connect to " + peer + ": " + net::error_text(failed.error);
}

asio::awaitable<Result<std::unique_ptr<HttpAnswer::Connection>>> send_get(
    const asio::any_io_executor& executor, const std::string& url, HttpBounds bounds) {
  auto target = read_target(url);
  QOR_CO_TRY(target);
  const auto connect_deadline = std::chrono::steady_clock::now() + bounds.connect;

  auto connection = std::make_unique<HttpAnswer::Connection>(executor);
  connection->peer = target->host + ":" + target->port;
  const std::string& peer = connection->peer;

  // Resolving counts against the connect bound; the connect gets what remains of it.
  if (auto failed = co_await net::connect_by(connection->stream, target->host, target->port,
                                             connect_deadline)) {
    co_return fail(connect_failure_text(*failed, peer, target->host, bounds.connect));
  }

  connection->deadline = std::chrono::steady_clock::now() + bounds.answer;
  connection->answer_bound = bounds.answer;
  connection->stream.expires_at(connection->deadline);
  http::request<http::empty_body> request{http::verb::get, target->resource, 11};
  request.set(http::field::host, target->host_and_port);
  auto [write_error, written] =
      co_await http::async_write(connection->stream, request, net::no_throw);
  (void)written;
  if (write_error == beast::error::timeout) {
    co_return fail("cannot send the request to " + peer + ": no progress within " +
                   seconds_text(bounds.answer));
  }
  if (write_error) {
    co_return fail("cannot send the request to " + peer + ": " + net::error_text(write_error));
  }

  auto [read_error, read] = co_await http::async_read_header(connection->stream, connection->buffer,
                                                             connection->parser, net::no_throw);
  (void)read;
  const std::string& crossed = connection->parser.crossed;
  if (!crossed.empty()) co_return fail("bad answer from " + peer + ": " + crossed);
  if (read_error == beast::error::timeout) {
    co_return fail("no answer from " + peer + " within " + seconds_text(bounds.answer));
  }
  // The header must fit the read buffer whole.
  if (read_error == http::error::header_limit || read_error == http::error::buffer_overflow) {
    co_return fail("bad answer from " + peer + ": a header longer than " +
                   bytes_text(ANSWER_READ_BUFFER_LIMIT));
  }
  if (read_error) co_return fail("bad answer from " + peer + ": " + net::error_text(read_error));
  co_return std::move(connection);
}

}  // namespace

HttpClient::HttpClient(asio::any_io_executor executor) : executor_(std::move(executor)) {}

// What throws on the way (only a lack of memory can) reaches the coroutine's edge in
// run_to_completion and fails the whole run there.
asio::awaitable<Result<HttpAnswer>> HttpClient::get(std::string url, HttpBounds bounds) {
  auto connection = co_await send_get(executor_, url, bounds);
  QOR_CO_TRY(connection);
  co_return HttpAnswer(std::move(*connection));
}

asio::awaitable<Result<std::string>> HttpClient::read_body(HttpAnswer& answer) {
  auto& connection = *answer.connection_;
  if (!connection.parser.is_done()) {
    connection.stream.expires_at(connection.deadline);
    auto [error, read] = co_await http::async_read(connection.stream, connection.buffer,
                                                   connection.parser, net::no_throw);
    (void)read;
    const std::string& crossed = connection.parser.crossed;
    if (!crossed.empty()) co_return fail("bad answer from " + connection.peer + ": " + crossed);
    if (error == beast::error::timeout) {
      co_return fail("the answer from " + connection.peer + " was not whole within " +
                     seconds_text(connection.answer_bound));
    }
    if (error == http::error::buffer_overflow) {
      co_return fail("bad answer from " + connection.peer + ": " +
                     overflow_text(connection.buffer));
    }
    if (error) {
      co_return fail("the answer's body from " + connection.peer +
                     " broke off: " + net::error_text(error));
    }
  }
  co_return std::move(connection.parser.body);
}

}  // namespace qor
