// Drives one coroutine of the link to completion on a fresh run time, as the triggers do.
#pragma once

#include <boost/asio/this_coro.hpp>
#include <optional>
#include <utility>

#include "link/http_client.h"
#include "net/run_time.h"

namespace qor::testing {

// Runs `work(client)` with a client made for the run and gives back what it returned.
template <class Work>
auto run_with_client(Work work) {
  using Value = typename decltype(work(std::declval<HttpClient&>()))::value_type;
  std::optional<Value> out;
  Status run = net::run_to_completion([&]() -> boost::asio::awaitable<Status> {
    HttpClient client(co_await boost::asio::this_coro::executor);
    out.emplace(co_await work(client));
    co_return Status{};
  });
  if (!run) return Value(run.error());
  return std::move(*out);
}

}  // namespace qor::testing
