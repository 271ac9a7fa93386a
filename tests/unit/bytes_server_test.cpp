#include "bytes_server.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "support/server_client.h"

namespace qor::console {
namespace {

// One server answers connection after connection: whatever a connection sent, cut off where it
// was, the next one is answered as by a server that never saw it.
TEST(BytesServer, AConnectionLeavesNothingBehindForTheNext) {
  const std::string next =
      "GET /?next HTTP/1.1\r\nHost: t\r\n\r\nPOST /job HTTP/1.1\r\nHost: t\r\nContent-Length: "
      "3\r\n\r\nab";
  Recorder recorder;
  // The answers' Date follows the clock, whatever the connection before.
  const std::string fresh =
      without_dates(BytesServer(test_settings(), test_routes(recorder)).answer(next, 5));
  ASSERT_EQ(fresh.substr(0, 12), "HTTP/1.1 200");
  const std::vector<std::pair<std::string, std::string>> before = {
      {"nothing", ""},
      {"a request line cut off", "GET /?first HT"},
      {"a header cut off", "GET /?first HTTP/1.1\r\nHost: t"},
      {"a body cut off", "POST /job HTTP/1.1\r\nHost: t\r\nContent-Length: 50\r\n\r\njid=1"},
      {"a chunk cut off", CHUNKED_GET + "10\r\nabc"},
      {"a wait for 100-continue",
       "POST /job HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n"},
      {"two whole requests",
       "GET /?first HTTP/1.1\r\nHost: t\r\n\r\nGET /ok HTTP/1.1\r\nHost: t\r\n\r\n"},
      {"a handler that throws", "GET /throws HTTP/1.1\r\nHost: t\r\n\r\n"},
      {"a refusal with its body unread",
       "GET / HTTP/1.1\r\nHost: t\r\nX: " + std::string(8190, 'a') + "\r\n\r\n" +
           std::string(1000, 'b')},
  };
  BytesServer server(test_settings(), test_routes(recorder));
  for (const auto& [name, input] : before) {
    SCOPED_TRACE(name);
    server.answer(input, 3);
    EXPECT_EQ(without_dates(server.answer(next, 5)), fresh);
  }
}

}  // namespace
}  // namespace qor::console
