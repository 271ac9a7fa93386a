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

#include "base/exception_text.h"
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

// Bounds on a request beside the form limit, as common servers set them; a browser's request
// head is a few hundred bytes. Lines are counted without their CRLF.
constexpr std::size_t REQUEST_LINE_LIMIT = 8 * 1024;
constexpr std::size_t FIELD_LINE_LIMIT = 8 * 1024;  // one header or trailer field
// Header and trailer field lines together, their CRLFs included.
constexpr std::size_t FIELDS_LIMIT = 32 * 1024;
constexpr std::size_t CHUNK_EXTENSIONS_LIMIT = 4 * 1024;  // all chunk extensions of a request
// A chunk line: a size of at most 16 hex digits and the extensions.
constexpr std::size_t CHUNK_LINE_LIMIT = 16 + CHUNK_EXTENSIONS_LIMIT;
// The largest head that stays within the bounds: the read buffer never needs more.
constexpr std::size_t READ_BUFFER_LIMIT = REQUEST_LINE_LIMIT + 2 + FIELDS_LIMIT + 2;

constexpr int FIELDS_TOO_LARGE = 431;
constexpr int BAD_REQUEST = 400;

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

// The bounds on the lines that the parser holds until they are whole, checked as their bytes
// arrive so that none grows past its bound first. In the head every byte passes here before the
// parser sees it; in the body only what the parser holds back: a chunk line not yet whole, or
// the last chunk with the trailer so far.
class LineBounds {
 public:
  // The status that refuses the request, or 0. `held` is what the parser has not consumed.
  int check(std::string_view held) {
    for (; checked_ < held.size() && !ended_; ++checked_) {
      const char c = held[checked_];
      if (c != '\n') {
        ++line_;
        cr_ = c == '\r';
        continue;
      }
      const std::size_t length = line_ - (cr_ ? 1 : 0);
      line_ = 0;
      cr_ = false;
      if (const int status = whole_line(length)) return status;
    }
    return ended_ || line_ == 0 ? 0 : partial_line(line_ - (cr_ ? 1 : 0));
  }

  // The parser consumed `used` bytes from the front; it never stops inside a line it holds.
  void consumed(std::size_t used) {
    if (used < checked_) {
      checked_ -= used;
      return;
    }
    checked_ = 0;
    line_ = 0;
    cr_ = false;
    if (!head_) {
      chunk_line_ = false;
      trailer_ = 0;
      ended_ = false;
    }
  }

  // A whole trailer that the parser read at once, from its first line to the end of the input.
  int trailer(std::string_view text) const {
    std::size_t bytes = 0;
    for (std::size_t at = 0;;) {
      const std::size_t end = text.find("\r\n", at);
      if (end == std::string_view::npos || end == at) return 0;
      bytes += end - at + 2;
      if (end - at > FIELD_LINE_LIMIT || fields_ + bytes > FIELDS_LIMIT) return FIELDS_TOO_LARGE;
      at = end + 2;
    }
  }

  // The head is whole: from here on only what the parser holds back is checked.
  void body() {
    head_ = false;
    consumed(SIZE_MAX);
  }

 private:
  int whole_line(std::size_t length) {
    if (head_) {
      if (lines_++ == 0) return length > REQUEST_LINE_LIMIT ? FIELDS_TOO_LARGE : 0;
      if (length == 0) {
        ended_ = true;
        return 0;
      }
      fields_ += length + 2;
      return length > FIELD_LINE_LIMIT || fields_ > FIELDS_LIMIT ? FIELDS_TOO_LARGE : 0;
    }
    if (!chunk_line_) {
      // The CRLF that ends the last chunk's data, then the last chunk's own line.
      if (length == 0) return 0;
      chunk_line_ = true;
      return length > CHUNK_LINE_LIMIT ? BAD_REQUEST : 0;
    }
    if (length == 0) {
      ended_ = true;
      return 0;
    }
    trailer_ += length + 2;
    return length > FIELD_LINE_LIMIT || fields_ + trailer_ > FIELDS_LIMIT ? FIELDS_TOO_LARGE : 0;
  }

  int partial_line(std::size_t length) const {
    if (length == 0) return 0;  // perhaps the blank line
    if (head_ && lines_ == 0) return length > REQUEST_LINE_LIMIT ? FIELDS_TOO_LARGE : 0;
    if (!head_ && !chunk_line_) return length > CHUNK_LINE_LIMIT ? BAD_REQUEST : 0;
    const std::size_t fields = fields_ + trailer_ + length + 2;
    return length > FIELD_LINE_LIMIT || fields > FIELDS_LIMIT ? FIELDS_TOO_LARGE : 0;
  }

  bool head_ = true;
  bool ended_ = false;       // the blank line that ends the head or the trailer was seen
  std::size_t checked_ = 0;  // bytes of what is held that were checked
  std::size_t line_ = 0;     // bytes of the line in progress
  bool cr_ = false;          // the line in progress ends in CR
  std::size_t lines_ = 0;    // whole lines of the head
  std::size_t fields_ = 0;   // bytes of the header fields
  bool chunk_line_ = false;  // the last chunk's line was seen, so a trailer follows
  std::size_t trailer_ = 0;  // bytes of the trailer fields
};

// Reads one request straight into a `Request`, within the bounds above and the form limit. It
// keeps no message of Beast's, whose field insertion throws on a value over 64 KiB.
class RequestReader final : public http::basic_parser<true> {
 public:
  explicit RequestReader(std::size_t form_limit) {
    body_limit(form_limit);
    // The line bounds come first; this one only backs them.
    header_limit(static_cast<std::uint32_t>(READ_BUFFER_LIMIT));
    eager(true);
  }

  // Feeds what the buffer holds; consumes what the parser used. need_more asks for more input.
  beast::error_code take(beast::flat_buffer& buffer) {
    if (!is_header_done()) {
      if (const int status = bounds_.check(held(buffer))) return refuse(status);
    }
    // Beast's last-chunk step asserts that it is given no less than a whole last chunk, "0",
    // CRLF and CRLF; no smaller remainder of a chunked body can end the request anyway.
    if (is_header_done() && chunked() && buffer.size() < 5) return http::error::need_more;
    input_end_ = held(buffer).data() + buffer.size();
    beast::error_code ec;
    const std::size_t used = put(buffer.data(), ec);
    buffer.consume(used);
    bounds_.consumed(used);
    if (refusal_ != 0) return ec;
    if (is_header_done() && !body_started_) {
      body_started_ = true;
      bounds_.body();
    }
    if (ec && ec != http::error::need_more) return ec;
    if (is_header_done() && !is_done()) {
      if (const int status = bounds_.check(held(buffer))) return refuse(status);
    }
    if (!ec && used == 0 && !is_done()) return http::error::need_more;
    return ec;
  }

  beast::error_code refuse(int status) {
    refusal_ = status;
    return http::error::header_limit;
  }

  // The status that refuses the request for a bound it crossed, or 0.
  int refusal() const { return refusal_; }
  unsigned version() const { return version_; }
  Request& request() { return request_; }

 private:
  static std::string_view held(const beast::flat_buffer& buffer) {
    return {static_cast<const char*>(buffer.data().data()), buffer.size()};
  }

  void on_request_impl(http::verb, beast::string_view method_text, beast::string_view target_text,
                       int version, beast::error_code&) override {
    const std::string_view method(method_text.data(), method_text.size());
    const std::string_view target(target_text.data(), target_text.size());
    version_ = static_cast<unsigned>(version);
    request_.method = std::string(method);
    const auto question = target.find('?');
    request_.path = std::string(target.substr(0, question));
    if (question != std::string_view::npos)
      request_.query = std::string(target.substr(question + 1));
  }
  void on_response_impl(int, beast::string_view, int, beast::error_code&) override {}
  // Trailer fields join the header fields, as they always have.
  void on_field_impl(http::field, beast::string_view name, beast::string_view value,
                     beast::error_code&) override {
    request_.headers.emplace_back(std::string(name.data(), name.size()),
                                  std::string(value.data(), value.size()));
  }
  void on_header_impl(beast::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>& length,
                         beast::error_code&) override {
    if (length) request_.body.reserve(static_cast<std::size_t>(*length));
  }
  std::size_t on_body_impl(beast::string_view body, beast::error_code&) override {
    request_.body.append(body.data(), body.size());
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t size, beast::string_view extensions,
                            beast::error_code& ec) override {
    extensions_ += extensions.size();
    if (extensions_ > CHUNK_EXTENSIONS_LIMIT) {
      ec = refuse(BAD_REQUEST);
      return;
    }
    // The last chunk comes with its whole trailer in the input, right after its line's CRLF.
    if (size == 0) {
      const char* trailer = extensions.data() + extensions.size() + 2;
      const int status = bounds_.trailer({trailer, static_cast<std::size_t>(input_end_ - trailer)});
      if (status != 0) ec = refuse(status);
    }
  }
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body,
                                 beast::error_code&) override {
    request_.body.append(body.data(), body.size());
    return body.size();
  }
  void on_finish_impl(beast::error_code&) override {}

  LineBounds bounds_;
  const char* input_end_ = nullptr;  // of what the parser is given
  bool body_started_ = false;
  int refusal_ = 0;
  unsigned version_ = 11;
  std::size_t extensions_ = 0;
  Request request_;
};

// Reads into `reader` until its head is whole, or the whole request when `head_only` is false.
// The error is the socket's, the parser's, or a crossed bound (the reader then has its refusal).
template <class Stream>
asio::awaitable<beast::error_code> read_request(Stream& stream, beast::flat_buffer& buffer,
                                                RequestReader& reader, bool head_only) {
  const auto finished = [&] { return head_only ? reader.is_header_done() : reader.is_done(); };
  while (!finished()) {
    if (buffer.size() > 0) {
      const beast::error_code ec = reader.take(buffer);
      if (ec != http::error::need_more) {
        if (ec) co_return ec;
        continue;
      }
    }
    const std::size_t room = beast::read_size(buffer, 65536);
    if (room == 0) co_return reader.refuse(FIELDS_TOO_LARGE);
    auto [ec, n] =
        co_await stream.async_read_some(buffer.prepare(room), asio::as_tuple(asio::use_awaitable));
    buffer.commit(n);
    if (ec == asio::error::eof) {
      if (!reader.got_some()) co_return http::error::end_of_stream;
      beast::error_code end;
      reader.put_eof(end);
      if (!end && !finished()) end = http::error::partial_message;
      co_return end;
    }
    if (ec) co_return ec;
  }
  co_return beast::error_code{};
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
  // Ends a connection's coroutine: what escaped it is logged, and only its socket closes, with it.
  auto connection_ended() const {
    return [this](std::exception_ptr escaped) {
      if (escaped) log.error("a connection failed: " + exception_text(escaped));
    };
  }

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
  if (route->cross_site == CrossSite::refused) {
    const auto peer = parse_address(request.peer);
    if (is_cross_site(request, peer && is_loopback(*peer))) {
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
                   connection_ended());
  }
}

template <class Stream>
asio::awaitable<void> Server::State::serve_connection(Stream stream, std::string peer) {
  beast::flat_buffer buffer(READ_BUFFER_LIMIT);
  const auto as_tuple = asio::as_tuple(asio::use_awaitable);
  bool unread_body = false;

  for (bool first = true;; first = false) {
    RequestReader reader(settings.form_limit);
    // Waiting for the next request on an open connection is the keep-alive.
    set_deadline(stream, first ? settings.timeout : settings.keep_alive);
    auto read_ec = co_await read_request(stream, buffer, reader, true);
    if (!read_ec) {
      set_deadline(stream, settings.timeout);
      if (!reader.is_done()) {
        auto expect = reader.request().header("Expect");
        if (expect && beast::iequals(*expect, "100-continue")) {
          http::response<http::empty_body> go_on{http::status::continue_, reader.version()};
          auto [continue_ec, n] = co_await http::async_write(stream, go_on, as_tuple);
          if (continue_ec) break;
        }
      }
      read_ec = co_await read_request(stream, buffer, reader, false);
    }
    Response response;
    bool keep_alive = false;
    unsigned version = 11;
    if (reader.refusal() != 0) {
      response = error_page(reader.refusal());
      unread_body = true;
    } else if (read_ec == http::error::body_limit) {
      // Refused whole: a form cut off at the limit would store and print shortened values.
      response = error_page(413);
      unread_body = true;
    } else if (read_ec == http::error::header_limit || read_ec == http::error::buffer_overflow) {
      response = error_page(FIELDS_TOO_LARGE);
      unread_body = true;
    } else if (read_ec == http::error::end_of_stream || read_ec == beast::error::timeout ||
               read_ec == asio::error::connection_reset || read_ec == asio::error::eof) {
      break;
    } else if (read_ec) {
      if (read_ec.category() != http::make_error_code(http::error::bad_target).category()) break;
      response = error_page(BAD_REQUEST);
      unread_body = true;
    } else {
      version = reader.version();
      Request request = std::move(reader.request());
      request.peer = peer;
      keep_alive = reader.keep_alive() && settings.keep_alive.count() > 0;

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
                 state.connection_ended());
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

  asio::co_spawn(state->io, state->accept_loop(), [log = &state->log](std::exception_ptr escaped) {
    if (escaped) log->error("accepting connections failed: " + exception_text(escaped));
  });
  for (int i = 0; i < IO_THREADS; ++i) {
    state->io_threads.emplace_back([io = &state->io, log = &state->log] {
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
  const bool v6 = address->is_v6();
  log.info("serving on http://" + std::string(v6 ? "[" : "") + in_force.address +
           std::string(v6 ? "]" : "") + ":" + std::to_string(state->port));
  return std::unique_ptr<Server>(new Server(std::move(state)));
}

}  // namespace qor::console
