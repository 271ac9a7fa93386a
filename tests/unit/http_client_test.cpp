/*
 * Tests HttpClient against FakeHttpServer. A request takes two steps: get returns status and
 * headers, then read_body reads the body, and either step's failure is a readable text naming the
 * address. Bounds on connecting, waiting, header and trailer fields, chunk lines and body size are
 * checked just past and just within each limit. Raw answers are built byte by byte, and after each
 * refused answer a second server is fetched to show that only that request failed.
 */
#include "link/http_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <sstream>

#include "net/error_text.h"
#include "support/fake_http.h"
#include "support/full_listener.h"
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

// Runs get and then read_body in one coroutine on a fresh client. The first failure ends it with
// that error.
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

// The 300000-byte body with status 418 shows that any status and a large body are handed over
// whole. The only request header sent is Host, with its port.
TEST(HttpClient, GivesStatusHeadersAndTheWholeBodyAndSendsOnlyTheHostHeader) {
  std::string big(300000, 'x');
  FakeHttpServer server([&](const testing::FakeRequest&) { return FakeReply{418, big}; });
  auto got = fetch(address(server.port(), "/yo?name=a&b=c"));
  ASSERT_TRUE(got.ok()) << got.message();
  EXPECT_EQ(got->status, 418u);
  EXPECT_EQ(got->body, big);
  bool has_length = false;
  for (const auto& [name, value] : got->headers) {
    // Only a Content-Length of exactly "300000" sets the flag.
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

// An empty path is requested as "/".
TEST(HttpClient, AnAddressWithoutPathAsksForTheRoot) {
  FakeHttpServer server([](const testing::FakeRequest&) { return FakeReply{200, ""}; });
  auto got = fetch(address(server.port(), ""));
  ASSERT_TRUE(got.ok()) << got.message();
  EXPECT_EQ(got->body, "");
  EXPECT_EQ(server.targets(), std::vector<std::string>{"/"});
}

TEST(HttpClient, FailuresCarryReadableTexts) {
  // The third FakeReply argument makes the server break the body off after its first bytes.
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
    // Only the leading part is compared, since the system's text may follow it.
    EXPECT_EQ(got.message().substr(0, c.text.size()), c.text) << got.message();
  }
}

// The handler waits until released, which happens only after the client has given up. The second
// bound, 200 ms for the answer, is the one that runs out.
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

// Answers written byte for byte, for the bounds on what an answer may hold.
std::string field(std::string_view name, std::size_t value_size, char fill = 'a') {
  return std::string(name) + ": " + std::string(value_size, fill) + "\r\n";
}

std::string answer_head(std::string_view fields) {
  return "HTTP/1.1 200 OK\r\n" + std::string(fields) + "\r\n";
}

constexpr std::string_view CHUNKED = "Transfer-Encoding: chunked\r\n";
// "Transfer-Encoding" and "chunked": what that field counts against the fields in all.
constexpr std::size_t CHUNKED_SIZE = 17 + 7;

// For example, chunk("ok") gives "2\r\nok\r\n", and an extension goes between the hex size and the
// CRLF.
std::string chunk(std::string_view data, std::string_view extension = "") {
  std::ostringstream size;
  size << std::hex << data.size();
  return size.str() + std::string(extension) + "\r\n" + std::string(data) + "\r\n";
}

// A chunked answer of the given chunks and trailer lines.
std::string chunked_answer(std::string_view chunks, std::string_view trailer = "",
                           std::string_view header_fields = "") {
  return answer_head(std::string(CHUNKED) + std::string(header_fields)) + std::string(chunks) +
         "0\r\n" + std::string(trailer) + "\r\n";
}

// A header whose fields take exactly `size` bytes as received (after the status line, up to and
// with the blank line) and whose one field holds a single letter: its blanks count against the
// read buffer only.
std::string header_of_size(std::size_t size) {
  const std::size_t fixed = std::string("X:v\r\n\r\n").size();
  // For example, size 65537 gives 65530 blanks plus the 7 fixed bytes "X:v\r\n\r\n".
  return "HTTP/1.1 200 OK\r\nX:" + std::string(size - fixed, ' ') + "v\r\n\r\n";
}

// Fields of `total` bytes of names and values in all, none above 8192.
std::string fields_of(std::size_t total, char first_name = 'A') {
  std::string fields;
  char name = first_name;
  while (total > 0) {
    std::size_t size = std::min<std::size_t>(total, 8192);
    fields += field(std::string(1, name++), size - 1);
    total -= size;
  }
  return fields;
}

struct Step {
  std::string failed_at;  // "get" or "read_body", empty when the whole answer was read
  std::string message;
  Fetched fetched;
};

// Where the request failed, so a test can tell a reported failure from a body error.
Step fetch_steps(std::string url) {
  Step step;
  Status run = testing::run_with_client([&](HttpClient& client) -> boost::asio::awaitable<Status> {
    auto answer = co_await client.get(url, MACHINE_BOUNDS);
    if (!answer) {
      step = {"get", answer.message(), {}};
      co_return Status{};
    }
    step.fetched.status = answer->status();
    step.fetched.headers = answer->headers();
    auto body = co_await client.read_body(*answer);
    if (!body) {
      step = {"read_body", body.message(), {}};
      co_return Status{};
    }
    step.fetched.body = std::move(*body);
    co_return Status{};
  });
  if (!run) step = {"run", run.message(), {}};
  return step;
}

// The server sends c.raw verbatim through FakeReply's fourth argument. Header faults must fail in
// get, while trailer, chunk and body faults must fail in read_body.
TEST(HttpClient, AnAnswerThatCrossesABoundFailsThatRequestAloneWithItsReason) {
  const std::string mib(1024 * 1024, 'b');
  struct Case {
    std::string what;
    std::string raw;
    std::string failed_at;
    std::string reason;
  } cases[] = {
      {"one header field of 8193 bytes", answer_head(field("X", 8192)), "get",
       "a header field longer than 8192 bytes"},
      {"header fields of 32769 bytes in all", answer_head(fields_of(32769)), "get",
       "header fields longer than 32768 bytes in all"},
      {"header fields of 65537 bytes as received", header_of_size(65537), "get",
       "a header longer than 65536 bytes"},
      {"one trailer field of 8193 bytes", chunked_answer(chunk("ok"), field("X", 8192)),
       "read_body", "a trailer field longer than 8192 bytes"},
      {"header and trailer fields of 32769 bytes in all",
       chunked_answer(chunk("ok"), fields_of(32769 - CHUNKED_SIZE)), "read_body",
       "header and trailer fields longer than 32768 bytes in all"},
      {"a trailer that never ends",
       answer_head(CHUNKED) + chunk("ok") + "0\r\n" +
           [] {
             std::string lines;
             while (lines.size() <= 70000) lines += "a: b\r\n";
             return lines;
           }(),
       "read_body", "a trailer longer than 65536 bytes"},
      // One such field used to make the parser throw, which ended the whole program.
      {"one trailer field of 65534 bytes", chunked_answer(chunk("ok"), field("X", 65534)),
       "read_body", "a trailer longer than 65536 bytes"},
      {"a chunk extension of 4097 bytes", chunked_answer(chunk("ok", ";" + std::string(4096, 'e'))),
       "read_body", "a chunk extension longer than 4096 bytes"},
      {"a chunk line that never ends", answer_head(CHUNKED) + "2;" + std::string(70000, 'e'),
       "read_body", "a chunk line longer than 65536 bytes"},
      {"a body of 1048577 bytes by its length",
       answer_head("Content-Length: 1048577\r\n") + mib + "b", "read_body",
       "a body longer than 1048576 bytes"},
      {"a chunked body of 1048577 bytes", chunked_answer(chunk(mib) + chunk("b")), "read_body",
       "a body longer than 1048576 bytes"},
      {"a body of 1048577 bytes until the connection ends", answer_head("") + mib + "b",
       "read_body", "a body longer than 1048576 bytes"},
  };
  // A well-behaved server checked after each case shows that a refused answer does not break later
  // requests.
  FakeHttpServer sound([](const testing::FakeRequest&) { return FakeReply{200, "fine"}; });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeHttpServer server([&](const testing::FakeRequest&) {
      return FakeReply{200, "", false, c.raw};
    });
    Step step = fetch_steps(address(server.port(), "/"));
    EXPECT_EQ(step.failed_at, c.failed_at);
    EXPECT_EQ(step.message,
              "bad answer from 127.0.0.1:" + std::to_string(server.port()) + ": " + c.reason);
    // The next request, on a run time of its own, is served as usual.
    auto next = fetch(address(sound.port(), "/"));
    ASSERT_TRUE(next.ok()) << next.message();
    EXPECT_EQ(next->body, "fine");
  }
}

TEST(HttpClient, AnAnswerJustWithinEveryBoundIsReadWhole) {
  const std::string mib(1024 * 1024, 'b');
  const std::string first_half = mib.substr(0, 1000);
  const std::string second_half = mib.substr(1000);
  // A header field and a trailer field of 8192 bytes, 32768 bytes of fields in all, a chunk
  // extension of 4096 bytes and a body of 1 MiB.
  const std::string header_fields = field("H", 8191, 'h');
  // Header and trailer fields come to 24 + 8192 + 8192 + 16360 = 32768 bytes, exactly the bound.
  const std::string trailer = field("T", 8191, 't') + fields_of(32768 - CHUNKED_SIZE - 2 * 8192);
  struct Case {
    std::string what;
    std::string raw;
    std::string body;
  } cases[] = {
      {"chunked, with fields, extension and trailer at their bounds",
       chunked_answer(chunk(first_half, ";" + std::string(4095, 'e')) + chunk(second_half), trailer,
                      header_fields),
       mib},
      {"a body of 1 MiB by its length", answer_head("Content-Length: 1048576\r\n") + mib, mib},
      {"a body of 1 MiB until the connection ends", answer_head("") + mib, mib},
      {"header fields of 65536 bytes as received", header_of_size(65536) + "ok", "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeHttpServer server([&](const testing::FakeRequest&) {
      return FakeReply{200, "", false, c.raw};
    });
    Step step = fetch_steps(address(server.port(), "/"));
    EXPECT_EQ(step.failed_at, "") << step.message;
    EXPECT_EQ(step.fetched.status, 200u);
    // Comparing with == keeps a 1 MiB body out of the failure message.
    EXPECT_TRUE(step.fetched.body == c.body) << step.fetched.body.size() << " bytes";
  }
  // The first case is fetched again to inspect its headers.
  FakeHttpServer server([&](const testing::FakeRequest&) {
    return FakeReply{200, "", false, cases[0].raw};
  });
  Step step = fetch_steps(address(server.port(), "/"));
  using Headers = std::vector<std::pair<std::string, std::string>>;
  // The trailer's fields are counted, not kept.
  EXPECT_EQ(step.fetched.headers,
            (Headers{{"Transfer-Encoding", "chunked"}, {"H", std::string(8191, 'h')}}));
}

// Each step of connecting that stops is named in the client's words.
TEST(HttpClient, NamesTheStepOfConnectingThatStopped) {
  testing::FullListener full;
  const std::string never_accepted = std::to_string(full.port());
  const std::string nobody = std::to_string(testing::unused_loopback_port());
  const std::string refused = net::error_text(boost::asio::error::connection_refused);
  const struct {
    std::string url;
    HttpBounds bounds;
    std::string text;
  } cases[] = {
      // No time left for the lookup: it is never started.
      {"http://localhost:" + never_accepted + "/",
       {0ms, 1s},
       "cannot connect to localhost:" + never_accepted + ": localhost was not resolved within 0 s"},
      {"http://127.0.0.1:" + never_accepted + "/",
       {300ms, 1s},
       "cannot connect to 127.0.0.1:" + never_accepted + ": no connection within 300 ms"},
      {"http://127.0.0.1:" + nobody + "/", MACHINE_BOUNDS,
       "cannot connect to 127.0.0.1:" + nobody + ": " + refused},
  };
  for (const auto& c : cases) {
    auto got = fetch(c.url, c.bounds);
    ASSERT_FALSE(got.ok()) << c.url;
    EXPECT_EQ(got.message(), c.text);
  }
}

}  // namespace
}  // namespace qor
