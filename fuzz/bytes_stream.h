// A connection's client as bytes, so that the server's reading and answering run without a
// socket (the request fuzzer and the tests of the wire).
#pragma once

#include <algorithm>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace qor::console {

// A connection's client as bytes: reads give the input in pieces, writes are kept. It has no
// deadlines; its input ends instead.
class BytesStream {
 public:
  using executor_type = boost::asio::any_io_executor;
  BytesStream(executor_type executor, std::string_view input, std::size_t piece,
              std::string& output)
      : executor_(std::move(executor)),
        input_(input),
        piece_(std::max<std::size_t>(piece, 1)),
        output_(output) {}

  executor_type get_executor() const { return executor_; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const Buffers& into) {
          boost::system::error_code ec;
          std::size_t n = 0;
          if (boost::asio::buffer_size(into) > 0) {
            if (input_.empty()) {
              ec = boost::asio::error::eof;
            } else {
              n = boost::asio::buffer_copy(
                  into, boost::asio::buffer(input_.data(), std::min(piece_, input_.size())));
              input_.remove_prefix(n);
            }
          }
          complete(std::move(handler), ec, n);
        },
        token, buffers);
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const Buffers& from) {
          const std::size_t n = boost::asio::buffer_size(from);
          const std::size_t at = output_.size();
          output_.resize(at + n);
          boost::asio::buffer_copy(boost::asio::buffer(output_.data() + at, n), from);
          complete(std::move(handler), {}, n);
        },
        token, buffers);
  }

 private:
  template <class Handler>
  void complete(Handler handler, boost::system::error_code ec, std::size_t n) {
    auto executor = boost::asio::get_associated_executor(handler, executor_);
    boost::asio::post(executor, boost::beast::bind_front_handler(std::move(handler), ec, n));
  }

  executor_type executor_;
  std::string_view input_;
  std::size_t piece_;
  std::string& output_;
};

// The connection loop's deadlines and half-close, which bytes do without.
inline void set_deadline(BytesStream&, std::chrono::seconds) {}
inline void clear_deadline(BytesStream&) {}
inline void end_sending(BytesStream&) {}

}  // namespace qor::console
