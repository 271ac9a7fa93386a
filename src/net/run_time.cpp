/*
 * Drives one coroutine body to its end on a fresh io_context on the calling thread; the completion
 * handler stores its status, or the thrown exception's text, in `result`.
 */
#include "net/run_time.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <optional>

#include "base/exception_text.h"

namespace qor::net {

namespace asio = boost::asio;

Status run_to_completion(const std::function<asio::awaitable<Status>()>& body) {
  std::optional<Status> result;
  try {
    asio::io_context context;
    asio::co_spawn(context, body(), [&result](std::exception_ptr thrown, Status status) {
      if (!thrown) {
        result = std::move(status);
        return;
      }
      result = fail(exception_text(thrown));
    });
    context.run();
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  // Empty when run() returned without the completion handler being called.
  if (!result) return fail("the run ended before its work was done");
  return std::move(*result);
}

}  // namespace qor::net
