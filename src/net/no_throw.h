// The completion token of every co_await that wants its error as a value: the operation's
// outcome comes back as a tuple, its error first, and nothing throws.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qor::net {

inline constexpr auto no_throw = boost::asio::as_tuple(boost::asio::use_awaitable);

}  // namespace qor::net
