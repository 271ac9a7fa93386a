/*
 * Tests is_cross_site, which decides from a request's headers whether it came from a page of
 * another site, against tables of header sets. Each Case pairs headers and whether the peer is on
 * loopback with the expected verdict, and check sends them as a POST to /settings. Taken together,
 * the tables expect the following: Sec-Fetch-Site cross-site refuses, an Origin must match the
 * Host by host and port with scheme defaults, X-Forwarded-Host counts only from a loopback peer
 * and only by its first entry, and the Host must be localhost, an address or one of the names
 * passed in. The last test fixes which console routes carry the refusal.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "console/cross_site.h"
#include "console/http.h"
#include "console/web_console.h"

namespace qor::console {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// One table row: name labels a failure, headers are sent as given, peer_is_loopback says whether
// the connection comes from this computer, and cross_site is the verdict expected.
struct Case {
  std::string name;
  Headers headers;
  // The rows only expect X-Forwarded-Host to be used when this is true; with false, the Host alone
  // is matched against the origin.
  bool peer_is_loopback;
  bool cross_site;
};

// This computer's names and the hosts setting, as the server passes them.
const std::vector<std::string> NAMES = {"line-pc", "line-pc.plant.example", "Console.Example"};

// Method and path are fixed, so only the headers and peer differ between rows; names defaults to
// NAMES, and the last checks pass an empty list.
void check(const Case& c, const std::vector<std::string>& names = NAMES) {
  Request request;
  request.method = "POST";
  request.path = "/settings";
  request.headers = c.headers;
  // All rows share this one assertion, so the streamed name is what tells a failing row apart.
  EXPECT_EQ(is_cross_site(request, c.peer_is_loopback, names), c.cross_site) << c.name;
}

TEST(CrossSite, RequestsFromThisSiteAndWithoutTheHeadersAreServed) {
  const Case cases[] = {
      {"no headers at all", {}, false, false},
      {"a plain client", {{"Host", "localhost:8000"}}, false, false},
      {"same origin",
       {{"Host", "localhost:8000"}, {"Sec-Fetch-Site", "same-origin"}},
       false,
       false},
      // Another port of this computer: the origin decides, and a request without one is served.
      {"same site without an origin",
       {{"Host", "localhost:8000"}, {"Sec-Fetch-Site", "same-site"}},
       false,
       false},
      {"a typed address", {{"Host", "localhost:8000"}, {"Sec-Fetch-Site", "none"}}, false, false},
      {"the console's own form",
       {{"Host", "localhost:8000"},
        {"Origin", "http://localhost:8000"},
        {"Sec-Fetch-Site", "same-origin"}},
       false,
       false},
      {"an address",
       {{"Host", "192.0.2.10:8000"}, {"Origin", "http://192.0.2.10:8000"}},
       false,
       false},
      {"hosts without regard to case",
       {{"Host", "LOCALHOST:8000"}, {"Origin", "HTTP://LocalHost:8000"}},
       false,
       false},
      {"IPv6 in brackets", {{"Host", "[::1]:8000"}, {"Origin", "http://[::1]:8000"}}, false, false},
      {"IPv6 on the default port",
       {{"Host", "[::1]:80"}, {"Origin", "http://[::1]"}},
       false,
       false},
      {"the default port written in Host",
       {{"Host", "console.example:80"}, {"Origin", "http://console.example"}},
       false,
       false},
      {"the default port written in the origin",
       {{"Host", "console.example"}, {"Origin", "http://console.example:80"}},
       false,
       false},
      {"an empty port is the default",
       {{"Host", "console.example:"}, {"Origin", "http://console.example"}},
       false,
       false},
      // A proxy that takes https and passes the request on in plain http.
      {"the scheme is not compared",
       {{"Host", "console.example"}, {"Origin", "https://console.example"}},
       false,
       false},
      {"https's default port",
       {{"Host", "console.example:443"}, {"Origin", "https://console.example"}},
       false,
       false},
      {"a proxy on this computer that rewrites Host",
       {{"Host", "127.0.0.1:8000"},
        {"X-Forwarded-Host", "console.example"},
        {"Origin", "https://console.example"}},
       true,
       false},
      {"the first of several forwarded hosts",
       {{"Host", "127.0.0.1:8000"},
        {"X-Forwarded-Host", "console.example, inner.example"},
        {"Origin", "https://console.example"}},
       true,
       false},
      {"Host matches, whatever is forwarded",
       {{"Host", "localhost:8000"},
        {"X-Forwarded-Host", "elsewhere.example"},
        {"Origin", "http://localhost:8000"}},
       false,
       false},
      {"header names without regard to case",
       {{"host", "localhost:8000"}, {"ORIGIN", "http://localhost:8000"}},
       false,
       false},
  };
  // Every row here is checked against the default NAMES.
  for (const Case& c : cases) check(c);
}

TEST(CrossSite, PagesOfOtherSitesAreRefused) {
  const Case cases[] = {
      {"cross-site without an origin (an image)",
       {{"Host", "localhost:8000"}, {"Sec-Fetch-Site", "cross-site"}},
       false,
       true},
      {"cross-site in any case", {{"Sec-Fetch-Site", "Cross-Site"}}, false, true},
      {"cross-site whatever the origin says",
       {{"Host", "localhost:8000"},
        {"Origin", "http://localhost:8000"},
        {"Sec-Fetch-Site", "cross-site"}},
       false,
       true},
      {"a null origin", {{"Host", "localhost:8000"}, {"Origin", "null"}}, false, true},
      {"another host",
       {{"Host", "localhost:8000"}, {"Origin", "http://evil.example"}},
       false,
       true},
      {"another port of this computer",
       {{"Host", "localhost:8000"},
        {"Origin", "http://localhost:3000"},
        {"Sec-Fetch-Site", "same-site"}},
       false,
       true},
      {"another loopback address",
       {{"Host", "127.0.0.1:8000"}, {"Origin", "http://127.0.0.2:8000"}},
       false,
       true},
      {"the default port is not 8000",
       {{"Host", "localhost:8000"}, {"Origin", "http://localhost"}},
       false,
       true},
      {"https's default port is not 80",
       {{"Host", "console.example:80"}, {"Origin", "https://console.example"}},
       false,
       true},
      {"http's default port is not 443",
       {{"Host", "console.example:443"}, {"Origin", "http://console.example"}},
       false,
       true},
      {"no Host to match", {{"Origin", "http://localhost:8000"}}, false, true},
      {"a Host that does not read",
       {{"Host", "localhost:80x"}, {"Origin", "http://localhost:80"}},
       false,
       true},
      {"another IPv6 address",
       {{"Host", "[::1]:8000"}, {"Origin", "http://[::2]:8000"}},
       false,
       true},
      {"IPv6 without brackets",
       {{"Host", "::1:8000"}, {"Origin", "http://[::1]:8000"}},
       false,
       true},
      {"a longer host",
       {{"Host", "localhost:8000"}, {"Origin", "http://localhost.evil.example:8000"}},
       false,
       true},
      {"a user before the host",
       {{"Host", "localhost:8000"}, {"Origin", "http://evil.example@localhost:8000"}},
       false,
       true},
      {"a scheme without a default port",
       {{"Host", "localhost:8000"}, {"Origin", "chrome-extension://abcdef"}},
       false,
       true},
      {"an origin with a path",
       {{"Host", "localhost:8000"}, {"Origin", "http://localhost:8000/"}},
       false,
       true},
      {"an origin without a scheme",
       {{"Host", "localhost:8000"}, {"Origin", "localhost:8000"}},
       false,
       true},
      {"an empty origin", {{"Host", "localhost:8000"}, {"Origin", ""}}, false, true},
      {"an origin without a host",
       {{"Host", "localhost:8000"}, {"Origin", "http://"}},
       false,
       true},
      {"a port out of range",
       {{"Host", "localhost:99999"}, {"Origin", "http://localhost:99999"}},
       false,
       true},
      {"a forwarded host from another computer",
       {{"Host", "192.0.2.10:8000"},
        {"X-Forwarded-Host", "console.example"},
        {"Origin", "https://console.example"}},
       false,
       true},
      {"only the first forwarded host",
       {{"Host", "127.0.0.1:8000"},
        {"X-Forwarded-Host", "inner.example, console.example"},
        {"Origin", "https://console.example"}},
       true,
       true},
      {"a forwarded host that does not match",
       {{"Host", "127.0.0.1:8000"},
        {"X-Forwarded-Host", "console.example"},
        {"Origin", "https://evil.example"}},
       true,
       true},
  };
  // Every row here is checked against the default NAMES.
  for (const Case& c : cases) check(c);
}

// A page whose own name is pointed at this computer sends an origin that matches its Host.
TEST(CrossSite, TheHostTheBrowserAskedForMustNameThisConsole) {
  const Case served[] = {
      {"an IPv4 address",
       {{"Host", "203.0.113.7:8000"}, {"Origin", "http://203.0.113.7:8000"}},
       false,
       false},
      {"an IPv6 address",
       {{"Host", "[2001:db8::7]:8000"}, {"Origin", "http://[2001:db8::7]:8000"}},
       false,
       false},
      {"localhost without a port", {{"Host", "localhost"}}, false, false},
      {"localhost in any case",
       {{"Host", "LocalHost:8000"}, {"Sec-Fetch-Site", "same-origin"}},
       false,
       false},
      {"this computer's name",
       {{"Host", "line-pc:8000"},
        {"Origin", "http://line-pc:8000"},
        {"Sec-Fetch-Site", "same-origin"}},
       false,
       false},
      {"its name with the domain in another case",
       {{"Host", "LINE-PC.Plant.Example:8000"}, {"Origin", "http://line-pc.plant.example:8000"}},
       false,
       false},
      {"a name of the settings in another case", {{"Host", "console.example"}}, false, false},
      {"whatever the port", {{"Host", "line-pc:9999"}}, false, false},
      {"no Host, as from an HTTP/1.0 script", {{"Sec-Fetch-Site", "same-origin"}}, false, false},
      {"the forwarded host of a proxy on this computer, without an origin",
       {{"Host", "127.0.0.1:8000"}, {"X-Forwarded-Host", "console.example"}},
       true,
       false},
      {"Host matched by the origin, whatever is forwarded",
       {{"Host", "localhost:8000"},
        {"X-Forwarded-Host", "evil.example"},
        {"Origin", "http://localhost:8000"}},
       true,
       false},
      {"a forwarded host from another computer is not looked at",
       {{"Host", "192.0.2.10:8000"}, {"X-Forwarded-Host", "evil.example"}},
       false,
       false},
  };
  // Each served row uses the default NAMES.
  for (const Case& c : served) check(c);

  // Names are compared whole and without regard to case: line-pc.evil.example, evil-line-pc and
  // plant.example are refused. Brackets are accepted only around IPv6, and an empty Host is
  // refused where a missing one was served. Behind a loopback proxy, the first forwarded host
  // takes the Host's place and must itself be a known name.
  const Case refused[] = {
      {"a page re-pointed at this computer",
       {{"Host", "evil.example:8000"},
        {"Origin", "http://evil.example:8000"},
        {"Sec-Fetch-Site", "same-origin"}},
       false,
       true},
      {"its request without an origin (a GET)",
       {{"Host", "evil.example:8000"}, {"Sec-Fetch-Site", "same-origin"}},
       false,
       true},
      {"another host from a plain client", {{"Host", "evil.example"}}, false, true},
      {"a known name inside a longer one", {{"Host", "line-pc.evil.example"}}, false, true},
      {"a known name with more before it", {{"Host", "evil-line-pc:8000"}}, false, true},
      {"localhost as a label", {{"Host", "localhost.evil.example:8000"}}, false, true},
      {"an address as the first labels", {{"Host", "127.0.0.1.evil.example"}}, false, true},
      {"the domain alone", {{"Host", "plant.example"}}, false, true},
      {"a name in brackets", {{"Host", "[line-pc]:8000"}}, false, true},
      {"an IPv4 address in brackets", {{"Host", "[127.0.0.1]:8000"}}, false, true},
      {"an empty Host", {{"Host", ""}}, false, true},
      {"a page re-pointed at this computer behind a proxy on it",
       {{"Host", "127.0.0.1:8000"},
        {"X-Forwarded-Host", "evil.example:8000"},
        {"Origin", "http://evil.example:8000"},
        {"Sec-Fetch-Site", "same-origin"}},
       true,
       true},
      {"its request without an origin behind the proxy",
       {{"Host", "127.0.0.1:8000"}, {"X-Forwarded-Host", "evil.example:8000"}},
       true,
       true},
      {"a known forwarded host from another computer is not believed",
       {{"Host", "evil.example:8000"}, {"X-Forwarded-Host", "console.example"}},
       false,
       true},
  };
  // Each refused row uses the default NAMES.
  for (const Case& c : refused) check(c);

  // The names are the ones passed in: without them this computer's name is another host.
  check({"no names", {{"Host", "line-pc:8000"}}, false, true}, {});
  // With no names passed, line-pc is refused but localhost is still served, so localhost is
  // accepted without being among the names.
  check({"no names, localhost", {{"Host", "localhost:8000"}}, false, false}, {});
}

// Collects, in table order, the names of the routes marked CrossSite::refused.
TEST(CrossSite, RefusedOnTheRoutesThatStorePrintOrSend) {
  std::vector<std::string> refused;
  for (const Route& route : console_routes()) {
    if (route.cross_site == CrossSite::refused) refused.emplace_back(route.name);
  }
  // The comparison keeps order and length, so marking or unmarking any route, or reordering these
  // four in the table, fails this test.
  EXPECT_EQ(refused,
            (std::vector<std::string>{"test_mark", "test_print", "job_post", "settings_post"}));
}

}  // namespace
}  // namespace qor::console
