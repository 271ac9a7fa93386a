// A small HTTP/1.1 client for plain "http://" GETs, run as coroutines on the caller's run time.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace qor {

// How long a request may take: to reach the peer, and for the whole answer after that.
struct HttpBounds {
  std::chrono::milliseconds connect;
  std::chrono::milliseconds answer;
};

// A peer that never answers must not hold its caller (and, for the laser, LAST_CHIP) forever.
inline constexpr HttpBounds MACHINE_BOUNDS{std::chrono::seconds(5), std::chrono::seconds(30)};
inline constexpr HttpBounds LASER_BOUNDS{std::chrono::seconds(10), std::chrono::seconds(30)};

// An answer whose status line and headers have arrived; its body is still to be read.
class HttpAnswer {
 public:
  HttpAnswer(HttpAnswer&&) noexcept;
  HttpAnswer& operator=(HttpAnswer&&) noexcept;
  ~HttpAnswer();

  unsigned status() const;
  const std::vector<std::pair<std::string, std::string>>& headers() const;

  struct Connection;

 private:
  friend class HttpClient;
  explicit HttpAnswer(std::unique_ptr<Connection> connection);
  std::unique_ptr<Connection> connection_;
};

// One client per run of a trigger; every request opens its own connection. An answer is read
// within fixed bounds on its fields, chunk extensions and body; one that crosses them fails.
class HttpClient {
 public:
  explicit HttpClient(boost::asio::any_io_executor executor);

  // GET of an absolute "http://" address; no request header beyond what HTTP/1.1 needs.
  boost::asio::awaitable<Result<HttpAnswer>> get(std::string url, HttpBounds bounds);
  // The whole body of the answer, or the error where it broke off.
  boost::asio::awaitable<Result<std::string>> read_body(HttpAnswer& answer);

 private:
  boost::asio::any_io_executor executor_;
};

// Whether the text is a valid URI (RFC 3986); the error names the text and why not.
Status check_uri(std::string_view text);

}  // namespace qor
