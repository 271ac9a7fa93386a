#include "net/resolve.h"

#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "base/chars.h"
#include "net/no_throw.h"

namespace qor::net {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

// What the waiting coroutine and the lookup's thread share. The thread hands its answer over
// only while the coroutine still waits; the work guard keeps the run time alive until then, and
// not a moment longer.
struct Lookup {
  std::mutex lock;
  asio::steady_timer* waiting = nullptr;  // the coroutine's wake-up, while it waits
  std::optional<asio::executor_work_guard<asio::any_io_executor>> work;  // while it waits
  std::optional<Resolved> answer;
};

std::optional<Endpoints> literal(const std::string& host, const std::string& port) {
  error_code ec;
  const auto address = asio::ip::make_address(host, ec);
  if (ec) return std::nullopt;
  const auto number = read_decimal<std::uint16_t>(port);
  if (!number) return std::nullopt;
  return Endpoints::create(tcp::endpoint(address, *number), host, port);
}

void look_up(const std::shared_ptr<Lookup>& lookup, const std::string& host,
             const std::string& port) {
  Resolved resolved;
  try {
    asio::io_context own;
    resolved.endpoints = tcp::resolver(own).resolve(host, port, resolved.error);
  } catch (const std::exception&) {
    resolved.error = asio::error::no_memory;
  }
  std::lock_guard guard(lookup->lock);
  if (lookup->waiting == nullptr) return;  // the deadline came first
  lookup->answer = std::move(resolved);
  asio::post(lookup->work->get_executor(), [lookup] {
    std::lock_guard held(lookup->lock);
    if (lookup->waiting != nullptr) lookup->waiting->cancel();
  });
}

}  // namespace

asio::awaitable<Resolved> resolve_by(std::string host, std::string port,
                                     std::chrono::steady_clock::time_point deadline) {
  if (auto endpoints = literal(host, port)) co_return Resolved{false, {}, std::move(*endpoints)};
  // No lookup is started that could not be waited for.
  if (std::chrono::steady_clock::now() >= deadline) co_return Resolved{true, {}, {}};

  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer wake(executor, deadline);
  auto lookup = std::make_shared<Lookup>();
  {
    std::lock_guard guard(lookup->lock);
    lookup->waiting = &wake;
    lookup->work.emplace(asio::make_work_guard(executor));
  }
  try {
    std::thread([lookup, host, port] { look_up(lookup, host, port); }).detach();
  } catch (const std::system_error&) {
    co_return Resolved{false, asio::error::no_memory, {}};
  }
  (void)co_await wake.async_wait(no_throw);

  std::optional<Resolved> answer;
  {
    std::lock_guard guard(lookup->lock);
    lookup->waiting = nullptr;
    lookup->work.reset();
    answer = std::move(lookup->answer);
  }
  if (answer) co_return std::move(*answer);
  co_return Resolved{true, {}, {}};
}

}  // namespace qor::net
