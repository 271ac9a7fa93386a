// How the console reads a request off a connection: the bounds on its lines, fields and body,
// and the reader that fills a `Request` within them.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "console/http.h"
#include "net/no_throw.h"

namespace qor::console {

// Bounds on a request beside the form limit, as common servers set them; a browser's request
// head is a few hundred bytes. Lines are counted without their CRLF.
constexpr std::size_t REQUEST_LINE_LIMIT = 8 * 1024;
constexpr std::size_t FIELD_LINE_LIMIT = 8 * 1024;  // one header or trailer field
// Header and trailer field lines together, their CRLFs included.
constexpr std::size_t REQUEST_FIELDS_LIMIT = 32 * 1024;
// Fields of the head, and of the trailer: every field costs its parsing, whatever its size.
constexpr std::size_t FIELD_COUNT_LIMIT = 100;
constexpr std::size_t CHUNK_EXTENSIONS_LIMIT = 4 * 1024;  // all chunk extensions of a request
// A chunk line: a size of at most 16 hex digits and the extensions.
constexpr std::size_t CHUNK_LINE_LIMIT = 16 + CHUNK_EXTENSIONS_LIMIT;
// The largest head that stays within the bounds: the read buffer never needs more.
constexpr std::size_t REQUEST_READ_BUFFER_LIMIT = REQUEST_LINE_LIMIT + 2 + REQUEST_FIELDS_LIMIT + 2;

constexpr int FIELDS_TOO_LARGE = 431;
constexpr int BAD_REQUEST = 400;
constexpr int REQUEST_LINE_TOO_LONG = 414;
constexpr int NOT_IMPLEMENTED = 501;  // a transfer coding other than chunked

// The error that ends a read the reader refused; the status is the reader's `refusal()`.
enum class RequestError { refused = 1 };
const boost::system::error_category& request_error_category();
inline boost::system::error_code make_error_code(RequestError error) {
  return {static_cast<int>(error), request_error_category()};
}

}  // namespace qor::console

template <>
struct boost::system::is_error_code_enum<qor::console::RequestError> : std::true_type {};

namespace qor::console {

// The bounds on the lines that the parser holds until they are whole, checked as their bytes
// arrive so that none grows past its bound first. In the head every byte passes here before the
// parser sees it; in the body only what the parser holds back: a chunk line not yet whole, or
// the last chunk with the trailer so far.
class LineBounds {
 public:
  // The status that refuses the request, or 0. `held` is what the parser has not consumed.
  int check(std::string_view held);
  // The parser consumed `used` bytes from the front; it never stops inside a line it holds.
  void consumed(std::size_t used);
  // A whole trailer that the parser read at once, from its first line to the end of the input.
  int trailer(std::string_view text) const;
  // The head is whole: from here on only what the parser holds back is checked.
  void body();
  // Bytes of the head's field lines seen so far, their CRLFs included.
  std::size_t field_bytes() const { return fields_; }
  // The request line's CRLF was seen.
  bool request_line_ended() const { return lines_ > 0 || !head_; }

 private:
  int whole_line(std::size_t length, bool crlf);
  int partial_line(std::size_t length) const;

  bool head_ = true;
  bool ended_ = false;       // the blank line that ends the head or the trailer was seen
  std::size_t checked_ = 0;  // bytes of what is held that were checked
  std::size_t line_ = 0;     // bytes of the line in progress
  bool cr_ = false;          // the line in progress ends in CR
  std::size_t lines_ = 0;    // whole lines of the head, the request line included
  std::size_t fields_ = 0;   // bytes of the header fields
  bool chunk_line_ = false;  // the last chunk's line was seen, so a trailer follows
  std::size_t trailer_ = 0;  // bytes of the trailer fields
  std::size_t trailer_lines_ = 0;
};

// Reads one request straight into a `Request`, within the bounds above and the form limit. It
// keeps no message of Beast's, whose field insertion throws on a value over 64 KiB. It refuses
// what an origin server must not serve: a framing it cannot trust, a missing or doubtful Host.
// Trailer fields are read within their bounds and dropped; an absolute target's authority is
// the request's Host.
class RequestReader final : public boost::beast::http::basic_parser<true> {
 public:
  using error_code = boost::beast::error_code;

  explicit RequestReader(std::size_t form_limit);

  // Feeds what the buffer holds; consumes what the parser used. need_more asks for more input.
  error_code take(boost::beast::flat_buffer& buffer);
  // Ends the reading with a refusal: a crossed bound, or what an origin server must not serve.
  error_code refuse(int status);

  // The status that refuses the request for a bound it crossed, or 0.
  int refusal() const { return refusal_; }
  unsigned version() const { return version_; }
  Request& request() { return request_; }

 private:
  using string_view = boost::beast::string_view;

  void on_request_impl(boost::beast::http::verb, string_view method_text, string_view target_text,
                       int version, error_code&) override;
  void on_response_impl(int, string_view, int, error_code&) override {}
  void on_field_impl(boost::beast::http::field, string_view name, string_view value,
                     error_code&) override;
  void on_header_impl(error_code& ec) override;
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code&) override;
  std::size_t on_body_impl(string_view body, error_code&) override;
  void on_chunk_header_impl(std::uint64_t size, string_view extensions, error_code& ec) override;
  std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code&) override;
  void on_finish_impl(error_code&) override {}
  int framing_refusal() const;
  // Empty lines before the request line are ignored; false while only they have come.
  bool skip_empty_lines(boost::beast::flat_buffer& buffer);

  LineBounds bounds_;
  // The request line was read, or found good on its own.
  bool line_judged_ = false;
  bool started_ = false;   // a byte of the request line has come
  bool absolute_ = false;  // the target names its authority, which stands for Host
  std::size_t authority_bytes_ = 0;
  std::size_t hosts_ = 0;  // Host fields of the head
  bool content_length_ = false;
  std::string content_length_text_;  // the first length, as written
  // The transfer codings of the head, in order.
  bool transfer_encoding_ = false;
  bool last_chunked_ = false;  // the last coding so far is chunked
  bool chunked_not_last_ = false;
  bool other_coding_ = false;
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
boost::asio::awaitable<boost::beast::error_code> read_request(Stream& stream,
                                                              boost::beast::flat_buffer& buffer,
                                                              RequestReader& reader,
                                                              bool head_only) {
  namespace asio = boost::asio;
  namespace http = boost::beast::http;
  const auto finished = [&] { return head_only ? reader.is_header_done() : reader.is_done(); };
  while (!finished()) {
    if (buffer.size() > 0) {
      const boost::beast::error_code ec = reader.take(buffer);
      if (ec != http::error::need_more) {
        if (ec) co_return ec;
        continue;
      }
    }
    const std::size_t room = boost::beast::read_size(buffer, 65536);
    if (room == 0) co_return reader.refuse(FIELDS_TOO_LARGE);
    auto [ec, n] = co_await stream.async_read_some(buffer.prepare(room), net::no_throw);
    buffer.commit(n);
    if (ec == asio::error::eof) {
      if (!reader.got_some()) co_return http::error::end_of_stream;
      boost::beast::error_code end;
      reader.put_eof(end);
      if (!end && !finished()) end = http::error::partial_message;
      co_return end;
    }
    if (ec) co_return ec;
  }
  co_return boost::beast::error_code{};
}

}  // namespace qor::console
