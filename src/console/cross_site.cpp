// Requests that a foreign web page makes through the operator's browser: what the browser says
// of the page that made the request, against the address the request was sent to and the names
// this console is known by.
#include "console/cross_site.h"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/chars.h"
#include "base/comma_list.h"
#include "base/host.h"
#include "base/trimmed.h"

namespace qor::console {
namespace {

// A host and port as written in "Host" or in an origin; the port is absent when none is written.
struct Authority {
  HostAndPort written;
  std::optional<unsigned> port;
};

struct Origin {
  Authority authority;
  std::optional<unsigned> default_port;  // of its scheme, when the scheme has one
};

// An empty host names no place; an empty port is the same as none.
std::optional<Authority> read_authority(std::string_view text) {
  const auto written = read_host_and_port(text);
  if (!written || written->host.empty()) return std::nullopt;
  Authority authority{*written, std::nullopt};
  if (written->port.empty()) return authority;
  const auto port = port_number(written->port);
  if (!port) return std::nullopt;
  authority.port = *port;
  return authority;
}

// "scheme://authority" and nothing more, as browsers write an origin. "null" (a sandboxed frame,
// a local file, a redirect from elsewhere) names no place and does not read.
std::optional<Origin> read_origin(std::string_view text) {
  const auto separator = text.find("://");
  if (separator == std::string_view::npos || separator == 0) return std::nullopt;
  const auto authority = read_authority(text.substr(separator + 3));
  if (!authority) return std::nullopt;
  const std::string_view scheme = text.substr(0, separator);
  std::optional<unsigned> default_port;
  if (equals_ignoring_case(scheme, "http")) default_port = 80;
  if (equals_ignoring_case(scheme, "https")) default_port = 443;
  return Origin{*authority, default_port};
}

// The scheme is not compared, so that a proxy that takes https and passes on http keeps working;
// it only gives the port of an authority written without one.
bool same_place(const Origin& origin, std::optional<std::string_view> header) {
  if (!header) return false;
  const auto target = read_authority(trimmed(*header));
  if (!target) return false;
  const auto port = [&](const Authority& authority) {
    return authority.port ? authority.port : origin.default_port;
  };
  const HostAndPort& a = origin.authority.written;
  const HostAndPort& b = target->written;
  return a.kind == b.kind && equals_ignoring_case(a.host, b.host) &&
         port(origin.authority) == port(*target);
}

// A page whose own name is pointed at this computer (DNS rebinding) sends an origin that
// matches, so the host itself must be one the console is known by.
bool names_this_console(const HostAndPort& host, const std::vector<std::string>& names) {
  switch (host.kind) {
    case HostKind::ipv4:
    case HostKind::ipv6:
      return true;
    case HostKind::future:
      return false;
    case HostKind::name:
      break;
  }
  if (equals_ignoring_case(host.host, "localhost")) return true;
  return std::any_of(names.begin(), names.end(), [&](const std::string& name) {
    return equals_ignoring_case(host.host, name);
  });
}

}  // namespace

bool is_cross_site(const Request& request, bool peer_is_loopback,
                   const std::vector<std::string>& names) {
  // "same-site" (another port of this computer, say) and "none" (a typed address, a bookmark)
  // leave it to the origin and the host.
  if (auto site = request.header("Sec-Fetch-Site");
      site && equals_ignoring_case(trimmed(*site), "cross-site"))
    return true;
  const auto host = request.header("Host");
  // From a proxy on this computer, the host the browser asked for. A list when several proxies
  // passed the request on; the first is the browser's.
  std::optional<std::string_view> forwarded;
  if (peer_is_loopback) {
    if (auto header = request.header("X-Forwarded-Host")) forwarded = CommaList(*header).next();
  }
  std::optional<std::string_view> asked = forwarded ? forwarded : host;
  if (const auto origin_text = request.header("Origin")) {
    const auto origin = read_origin(trimmed(*origin_text));
    if (!origin) return true;
    if (same_place(*origin, host)) {
      asked = host;
    } else if (!forwarded || !same_place(*origin, forwarded)) {
      return true;
    }
  }
  // Without a Host at all (an HTTP/1.0 script) there is no name to check.
  if (!asked) return false;
  const auto authority = read_authority(trimmed(*asked));
  return !authority || !names_this_console(authority->written, names);
}

}  // namespace qor::console
