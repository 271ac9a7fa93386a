#include "link/http_client.h"

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include "support/fake_http.h"
#include "support/run_time.h"

namespace qor {
namespace {

using namespace std::chrono_literals;
using testing::FakeHttpServer;
using testing::FakeReply;

struct Fetched {
  unsigned status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

Result<Fetched> fetch(std::string url, HttpBounds bounds = MACHINE_BOUNDS) {
  return testing::run_with_client(
      [&](HttpClient& client) -> boost::asio::awaitable<Result<Fetched>> {
        auto answer = co_await client.get(url, bounds);
        if (!answer) co_return answer.error();
        Fetched fetched{answer->status(), answer->headers(), {}};
        auto body = co_await client.read_body(*answer);
        if (!body) co_return body.error();
        fetched.body = std::move(*body);
        co_return fetched;
      });
}

std::string address(std::uint16_t port, std::string_view target) {
  return "http://127.0.0.1:" + std::to_string(port) + std::string(target);
}

TEST(HttpClient, GivesStatusHeadersAndTheWholeBodyAndSendsOnlyTheHostHeader) {
  std::string big(300000, 'x');
  FakeHttpServer server([&](const testing::FakeRequest&) { return FakeReply{418, big}; });
  auto got = fetch(address(server.port(), "/yo?name=a&b=c"));
  ASSERT_TRUE(got.ok()) << got.message();
  EXPECT_EQ(got->status, 418u);
  EXPECT_EQ(got->body, big);
  bool has_length = false;
  for (const auto& [name, value] : got->headers) {
    if (name == "Content-Length") has_length = value == "300000";
  }
  EXPECT_TRUE(has_length);
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/yo?name=a&b=c");
  using Headers = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(requests[0].headers, (Headers{{"Host", "127.0.0.1:" + std::to_string(server.port())}}));
}

TEST(HttpClient, AnAddressWithoutPathAsksForTheRoot) {
  FakeHttpServer server([](const testing::FakeRequest&) { return FakeReply{200, ""}; });
  auto got = fetch(address(server.port(), ""));
  ASSERT_TRUE(got.ok()) << got.message();
  EXPECT_EQ(got->body, "");
  EXPECT_EQ(server.targets(), std::vector<std::string>{"/"});
}

TEST(HttpClient, FailuresCarryReadableTexts) {
  FakeHttpServer cut([](const testing::FakeRequest&) { return FakeReply{200, "{\"a\":", true}; });
  std::uint16_t nobody = testing::unused_loopback_port();
  struct Case {
    std::string url;
    std::string text;
  } cases[] = {
      {address(nobody, "/"),
       "cannot connect to 127.0.0.1:" + std::to_string(nobody) + ": Connection refused"},
      {address(cut.port(), "/"),
       "the answer's body from 127.0.0.1:" + std::to_string(cut.port()) + " broke off: "},
      {"https://127.0.0.1/", "unsupported address https://127.0.0.1/: only http:// is supported"},
      {"http://127.0.0.1/a b",
       "invalid URI http://127.0.0.1/a b: it holds a character that cannot stand there"},
  };
  for (const auto& c : cases) {
    auto got = fetch(c.url);
    ASSERT_FALSE(got.ok()) << c.url;
    EXPECT_EQ(got.message().substr(0, c.text.size()), c.text) << got.message();
  }
}

TEST(HttpClient, AnAnswerThatDoesNotComeWithinTheBoundFails) {
  std::mutex lock;
  std::condition_variable released;
  bool done = false;
  FakeHttpServer silent([&](const testing::FakeRequest&) {
    std::unique_lock guard(lock);
    released.wait(guard, [&] { return done; });
    return FakeReply{200, "late"};
  });
  auto got = fetch(address(silent.port(), "/"), HttpBounds{1s, 200ms});
  {
    std::lock_guard guard(lock);
    done = true;
  }
  released.notify_all();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.message(),
            "no answer from 127.0.0.1:" + std::to_string(silent.port()) + " within 200 ms");
}

TEST(RunToCompletion, GivesTheBodysStatus) {
  Status ok = run_to_completion([]() -> boost::asio::awaitable<Status> { co_return Status{}; });
  EXPECT_TRUE(ok.ok());
  Status failed =
      run_to_completion([]() -> boost::asio::awaitable<Status> { co_return fail("no luck"); });
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.message(), "no luck");
}

}  // namespace
}  // namespace qor
