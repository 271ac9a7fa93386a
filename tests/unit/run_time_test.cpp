/*
 * Checks that run_to_completion returns the Status a coroutine body gives, and turns an exception
 * escaping the body into a failed Status carrying the exception's text.
 */
#include "net/run_time.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace qor::net {
namespace {

TEST(RunToCompletion, GivesTheBodysStatus) {
  Status ok = run_to_completion([]() -> boost::asio::awaitable<Status> { co_return Status{}; });
  EXPECT_TRUE(ok.ok());
  Status failed =
      run_to_completion([]() -> boost::asio::awaitable<Status> { co_return fail("no luck"); });
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.message(), "no luck");
}

TEST(RunToCompletion, AnExceptionThatLeavesTheBodyFailsTheRunWithItsText) {
  Status thrown = run_to_completion([]() -> boost::asio::awaitable<Status> {
    throw std::runtime_error("out of luck");
    // The co_return is never reached but keeps the lambda a coroutine returning awaitable<Status>.
    co_return Status{};
  });
  ASSERT_FALSE(thrown.ok());
  EXPECT_EQ(thrown.message(), "out of luck");
}

}  // namespace
}  // namespace qor::net
