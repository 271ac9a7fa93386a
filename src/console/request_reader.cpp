#include "console/request_reader.h"

#include <boost/beast/http.hpp>

namespace qor::console {
namespace {

namespace beast = boost::beast;
namespace http = boost::beast::http;

std::string_view held(const beast::flat_buffer& buffer) {
  return {static_cast<const char*>(buffer.data().data()), buffer.size()};
}

}  // namespace

int LineBounds::check(std::string_view held) {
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
    ended_ = false;
  }
}

int LineBounds::trailer(std::string_view text) const {
  std::size_t bytes = 0;
  for (std::size_t at = 0;;) {
    const std::size_t end = text.find("\r\n", at);
    if (end == std::string_view::npos || end == at) return 0;
    bytes += end - at + 2;
    if (end - at > FIELD_LINE_LIMIT || fields_ + bytes > FIELDS_LIMIT) return FIELDS_TOO_LARGE;
    at = end + 2;
  }
}

void LineBounds::body() {
  head_ = false;
  consumed(SIZE_MAX);
}

int LineBounds::whole_line(std::size_t length) {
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

int LineBounds::partial_line(std::size_t length) const {
  if (length == 0) return 0;  // perhaps the blank line
  if (head_ && lines_ == 0) return length > REQUEST_LINE_LIMIT ? FIELDS_TOO_LARGE : 0;
  if (!head_ && !chunk_line_) return length > CHUNK_LINE_LIMIT ? BAD_REQUEST : 0;
  const std::size_t fields = fields_ + trailer_ + length + 2;
  return length > FIELD_LINE_LIMIT || fields > FIELDS_LIMIT ? FIELDS_TOO_LARGE : 0;
}

RequestReader::RequestReader(std::size_t form_limit) {
  body_limit(form_limit);
  // The line bounds come first; this one only backs them.
  header_limit(static_cast<std::uint32_t>(READ_BUFFER_LIMIT));
  eager(true);
}

beast::error_code RequestReader::take(beast::flat_buffer& buffer) {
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

beast::error_code RequestReader::refuse(int status) {
  refusal_ = status;
  return http::error::header_limit;
}

void RequestReader::on_request_impl(http::verb, string_view method_text, string_view target_text,
                                    int version, error_code&) {
  const std::string_view method(method_text.data(), method_text.size());
  const std::string_view target(target_text.data(), target_text.size());
  version_ = static_cast<unsigned>(version);
  request_.method = std::string(method);
  const auto question = target.find('?');
  request_.path = std::string(target.substr(0, question));
  if (question != std::string_view::npos) request_.query = std::string(target.substr(question + 1));
}

// Trailer fields join the header fields, as they always have.
void RequestReader::on_field_impl(http::field, string_view name, string_view value, error_code&) {
  request_.headers.emplace_back(std::string(name.data(), name.size()),
                                std::string(value.data(), value.size()));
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
