#include "console/request_reader.h"

#include <boost/beast/http.hpp>

#include "base/chars.h"
#include "base/comma_list.h"
#include "base/host.h"
#include "base/trimmed.h"

namespace qor::console {
namespace {

namespace beast = boost::beast;
namespace http = boost::beast::http;

std::string_view held(const beast::flat_buffer& buffer) {
  return {static_cast<const char*>(buffer.data().data()), buffer.size()};
}

// The authority of an "http" or "https" target in absolute form, and its path and query in
// place of the target; nullopt for any other target.
std::optional<std::string_view> absolute_authority(std::string_view& target) {
  std::size_t scheme = 0;
  for (std::string_view name : {"http://", "https://"}) {
    if (target.size() >= name.size() && equals_ignoring_case(target.substr(0, name.size()), name))
      scheme = name.size();
  }
  if (scheme == 0) return std::nullopt;
  std::string_view rest = target.substr(scheme);
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  target = rest.substr(authority.size());
  return authority;
}

// The reader's refusals, apart from the parser's complaints; the status is the reader's.
class RequestErrorCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "qor.console.request"; }
  std::string message(int) const override { return "the request was refused"; }
};

// The parser's verdict on a request line alone, given whole at once.
class RequestLineCheck final : public http::basic_parser<true> {
 public:
  RequestLineCheck() { header_limit(static_cast<std::uint32_t>(REQUEST_READ_BUFFER_LIMIT)); }
  bool read() const { return read_; }

 private:
  void on_request_impl(http::verb, beast::string_view, beast::string_view, int,
                       beast::error_code&) override {
    read_ = true;
  }
  void on_response_impl(int, beast::string_view, int, beast::error_code&) override {}
  void on_field_impl(http::field, beast::string_view, beast::string_view,
                     beast::error_code&) override {}
  void on_header_impl(beast::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, beast::error_code&) override {}
  std::size_t on_body_impl(beast::string_view, beast::error_code&) override { return 0; }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view, beast::error_code&) override {
    return 0;
  }
  void on_finish_impl(beast::error_code&) override {}

  bool read_ = false;
};

// The parser's verdict on the whole request line at the front of `held`.
beast::error_code judge_request_line(std::string_view held) {
  RequestLineCheck check;
  beast::error_code ec;
  check.put(boost::asio::buffer(held.substr(0, held.find("\r\n") + 2)), ec);
  if (check.read()) return {};
  // Still asking for more of a whole line: its version is too short, and the parser would take
  // the next line's bytes for the rest of it.
  return ec && ec != http::error::need_more ? ec : http::error::bad_version;
}

}  // namespace

const boost::system::error_category& request_error_category() {
  // A category is known by its address: one constant object for the program's life.
  static const RequestErrorCategory category;
  return category;
}

int LineBounds::check(std::string_view held) {
  for (; checked_ < held.size() && !ended_; ++checked_) {
    const char c = held[checked_];
    // A field line begun with a blank continues the one before (obs-fold); a proxy in front
    // may frame the request by the unfolded value or by neither, so it is refused.
    if (head_ && lines_ > 0 && line_ == 0 && (c == ' ' || c == '\t')) return BAD_REQUEST;
    if (c != '\n') {
      ++line_;
      cr_ = c == '\r';
      continue;
    }
    const std::size_t length = line_ - (cr_ ? 1 : 0);
    const bool crlf = cr_;
    line_ = 0;
    cr_ = false;
    if (const int status = whole_line(length, crlf)) return status;
  }
  return ended_ || line_ == 0 ? 0 : partial_line(line_ - (cr_ ? 1 : 0));
}

void LineBounds::consumed(std::size_t used) {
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
    trailer_lines_ = 0;
    ended_ = false;
  }
}

int LineBounds::trailer(std::string_view text) const {
  std::size_t bytes = 0;
  for (std::size_t at = 0, lines = 1;; ++lines) {
    const std::size_t end = text.find("\r\n", at);
    if (end == std::string_view::npos || end == at) return 0;
    bytes += end - at + 2;
    if (end - at > FIELD_LINE_LIMIT || fields_ + bytes > REQUEST_FIELDS_LIMIT ||
        lines > FIELD_COUNT_LIMIT) {
      return FIELDS_TOO_LARGE;
    }
    at = end + 2;
  }
}

void LineBounds::body() {
  head_ = false;
  consumed(SIZE_MAX);
}

int LineBounds::whole_line(std::size_t length, bool crlf) {
  if (head_) {
    // The parser would wait for a CRLF that never comes; a bare LF is refused at once.
    if (!crlf) return BAD_REQUEST;
    if (lines_++ == 0) return length > REQUEST_LINE_LIMIT ? REQUEST_LINE_TOO_LONG : 0;
    if (length == 0) {
      ended_ = true;
      return 0;
    }
    fields_ += length + 2;
    return length > FIELD_LINE_LIMIT || fields_ > REQUEST_FIELDS_LIMIT ||
                   lines_ - 1 > FIELD_COUNT_LIMIT
               ? FIELDS_TOO_LARGE
               : 0;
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
  ++trailer_lines_;
  return length > FIELD_LINE_LIMIT || fields_ + trailer_ > REQUEST_FIELDS_LIMIT ||
                 trailer_lines_ > FIELD_COUNT_LIMIT
             ? FIELDS_TOO_LARGE
             : 0;
}

int LineBounds::partial_line(std::size_t length) const {
  if (length == 0) return 0;  // perhaps the blank line
  if (head_ && lines_ == 0) return length > REQUEST_LINE_LIMIT ? REQUEST_LINE_TOO_LONG : 0;
  if (!head_ && !chunk_line_) return length > CHUNK_LINE_LIMIT ? BAD_REQUEST : 0;
  // A line begun is a field: the blank line that ends the fields has nothing before its CRLF.
  const std::size_t count = head_ ? lines_ : trailer_lines_ + 1;
  const std::size_t fields = fields_ + trailer_ + length + 2;
  return length > FIELD_LINE_LIMIT || fields > REQUEST_FIELDS_LIMIT || count > FIELD_COUNT_LIMIT
             ? FIELDS_TOO_LARGE
             : 0;
}

RequestReader::RequestReader(std::size_t form_limit) {
  body_limit(form_limit);
  // The line bounds come first; this one only backs them.
  header_limit(static_cast<std::uint32_t>(REQUEST_READ_BUFFER_LIMIT));
  eager(true);
}

bool RequestReader::skip_empty_lines(beast::flat_buffer& buffer) {
  if (started_) return true;
  const std::string_view text = held(buffer);
  std::size_t skip = 0;
  while (text.substr(skip, 2) == "\r\n") skip += 2;
  buffer.consume(skip);
  started_ = text.size() > skip && text.substr(skip) != "\r";
  return started_;
}

beast::error_code RequestReader::take(beast::flat_buffer& buffer) {
  if (!skip_empty_lines(buffer)) return http::error::need_more;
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
  // Once it has asked for more of a request line, the parser looks at it again only when a whole
  // head has come, and a client may wait for its answer first: a line is judged once its end is
  // here, as the parser judges a line that comes in one piece.
  if (ec == http::error::need_more && !line_judged_ && bounds_.request_line_ended()) {
    line_judged_ = true;
    if (const beast::error_code bad = judge_request_line(held(buffer))) return bad;
  }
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

beast::error_code RequestReader::refuse(int status) {
  refusal_ = status;
  return RequestError::refused;
}

void RequestReader::on_request_impl(http::verb, string_view method_text, string_view target_text,
                                    int version, error_code&) {
  const std::string_view method(method_text.data(), method_text.size());
  std::string_view target(target_text.data(), target_text.size());
  line_judged_ = true;
  version_ = static_cast<unsigned>(version);
  request_.method = std::string(method);
  if (const auto authority = absolute_authority(target)) {
    absolute_ = true;
    authority_bytes_ = authority->size() + 6;
    request_.headers.reserve(authority_bytes_);
    request_.headers.add("Host", *authority);
  }
  const auto question = target.find('?');
  const std::string_view path = target.substr(0, question);
  request_.path = std::string(path.empty() ? std::string_view("/") : path);
  if (question != std::string_view::npos) request_.query = std::string(target.substr(question + 1));
}

void RequestReader::on_field_impl(http::field field, string_view name, string_view value,
                                  error_code& ec) {
  if (is_header_done()) return;  // a trailer field: no handler sees it
  // The fields parsed so far are all checked, so the text never grows past their bytes.
  request_.headers.reserve(bounds_.field_bytes() + authority_bytes_);
  const std::string_view text(value.data(), value.size());
  if (field == http::field::host) {
    if (absolute_) return;  // the target's authority stands for it
    ++hosts_;
    if (hosts_ > 1) return;
  } else if (field == http::field::content_length) {
    // The parser takes "42" and "042" for one length; a proxy in front may not, so only the
    // same text repeated is served.
    for (CommaList lengths(text); const auto element = lengths.next();) {
      const std::string_view length = trimmed(*element);
      if (!content_length_) {
        content_length_ = true;
        content_length_text_ = std::string(length);
      } else if (length != content_length_text_) {
        ec = refuse(BAD_REQUEST);
        return;
      }
    }
  } else if (field == http::field::transfer_encoding) {
    transfer_encoding_ = true;
    for (CommaList codings(text); const auto element = codings.next();) {
      const std::string_view coding = trimmed(*element);
      if (coding.empty()) continue;
      if (last_chunked_) chunked_not_last_ = true;
      last_chunked_ = equals_ignoring_case(coding, "chunked");
      if (!last_chunked_) other_coding_ = true;
    }
  }
  request_.headers.add({name.data(), name.size()}, text);
}

// The framing an origin server must refuse, before anything of the body is read: the
// connection closes after any refusal, so nothing left unread is taken for the next request.
int RequestReader::framing_refusal() const {
  if (!transfer_encoding_) return 0;
  if (version_ < 11 || content_length_ || !last_chunked_ || chunked_not_last_) return BAD_REQUEST;
  return other_coding_ ? NOT_IMPLEMENTED : 0;
}

void RequestReader::on_header_impl(error_code& ec) {
  int status = framing_refusal();
  if (status == 0) {
    const auto host = request_.header("Host");
    if (absolute_) {
      if (host->empty() || !read_host_and_port(*host)) status = BAD_REQUEST;
    } else if (hosts_ > 1 || (hosts_ == 0 && version_ >= 11) ||
               (host && !read_host_and_port(*host))) {
      status = BAD_REQUEST;
    }
  }
  if (status != 0) ec = refuse(status);
}

void RequestReader::on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code&) {
  if (length) request_.body.reserve(static_cast<std::size_t>(*length));
}

std::size_t RequestReader::on_body_impl(string_view body, error_code&) {
  request_.body.append(body.data(), body.size());
  return body.size();
}

void RequestReader::on_chunk_header_impl(std::uint64_t size, string_view extensions,
                                         error_code& ec) {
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

std::size_t RequestReader::on_chunk_body_impl(std::uint64_t, string_view body, error_code&) {
  request_.body.append(body.data(), body.size());
  return body.size();
}

}  // namespace qor::console
