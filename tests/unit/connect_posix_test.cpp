// A peer named by a name that the name server never answers, or by one that no name server is
// asked for, in a namespace of the test's own whose resolver settings say so.
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>

#include "console/printer.h"
#include "link/http_client.h"
#include "link/websocket.h"
#include "net/connect.h"
#include "net/error_text.h"
#include "net/resolve.h"
#include "support/child_process.h"
#include "support/run_time.h"

namespace qor {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::string_view SILENT_NAME = "printer.never-answers";
// Not in the hosts file, the only place names are looked up in the unknown-names namespace.
constexpr std::string_view UNKNOWN_NAME = "printer.nowhere";
// The resolver's own give-up: far beyond every bound below.
constexpr auto RESOLVER_TIMEOUT = 60s;

bool write_text(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  return static_cast<bool>(out);
}

bool bind_over(const std::filesystem::path& source, const char* target) {
  return ::mount(source.c_str(), target, nullptr, MS_BIND, nullptr) == 0;
}

bool loopback_up() {
  const int probe = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (probe < 0) return false;
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = ::ioctl(probe, SIOCGIFFLAGS, &request) == 0;
  request.ifr_flags |= IFF_UP;
  up = up && ::ioctl(probe, SIOCSIFFLAGS, &request) == 0;
  ::close(probe);
  return up;
}

// A name server on 127.0.0.1:53 that takes every query and answers none. Left open for the
// child's life.
bool silent_name_server() {
  const int server = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(53);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return server >= 0 && ::bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

// Runs `work` in a child process with a network and mount namespace of its own, whose names are
// looked up in the hosts file and then by the silent server, or (`hosts_sources` "files") in the
// hosts file alone, and gives back the text it wrote; nullopt when the system allows no such
// namespace here.
std::optional<std::string> with_resolver(const std::string& hosts_sources,
                                         const std::function<std::string()>& work) {
  const auto folder = std::filesystem::temp_directory_path() /
                      ("qor-silent-resolver-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  const bool files_written =
      write_text(folder / "resolv.conf", "nameserver 127.0.0.1\noptions timeout:" +
                                             std::to_string(RESOLVER_TIMEOUT.count()) +
                                             " attempts:1\n") &&
      write_text(folder / "nsswitch.conf", "hosts: " + hosts_sources + "\n");
  if (!files_written) return std::nullopt;

  auto text = testing::in_child([&]() -> std::optional<std::string> {
    const int flags = CLONE_NEWNET | CLONE_NEWNS | (::geteuid() == 0 ? 0 : CLONE_NEWUSER);
    if (::unshare(flags) != 0) return std::nullopt;
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return std::nullopt;
    if (!bind_over(folder / "resolv.conf", "/etc/resolv.conf") ||
        !bind_over(folder / "nsswitch.conf", "/etc/nsswitch.conf") || !loopback_up() ||
        !silent_name_server()) {
      return std::nullopt;
    }
    // The lookups still run on their threads when the child ends; nothing waits for them.
    return work();
  });
  std::filesystem::remove_all(folder);
  return text;
}

std::optional<std::string> with_silent_resolver(const std::function<std::string()>& work) {
  return with_resolver("files dns", work);
}

// connect_by on a run time of its own.
std::optional<net::ConnectFailure> connect(const std::string& host, Clock::time_point deadline) {
  std::optional<net::ConnectFailure> failed;
  boost::asio::io_context io;
  boost::beast::tcp_stream stream(io);
  boost::asio::co_spawn(
      io, net::connect_by(stream, host, "9100", deadline),
      [&](std::exception_ptr, std::optional<net::ConnectFailure> f) { failed = f; });
  io.run();
  return failed;
}

// Which step stopped connecting, and the system's text where there is one.
std::string fault_text(const std::optional<net::ConnectFailure>& failed) {
  if (!failed) return "connected";
  const std::string why = failed->error ? ": " + net::error_text(failed->error) : "";
  switch (failed->fault) {
    case net::ConnectFault::resolve_ran_out:
      return "resolve ran out" + why;
    case net::ConnectFault::resolve_failed:
      return "resolve failed" + why;
    case net::ConnectFault::connect_ran_out:
    case net::ConnectFault::connect_failed:
    case net::ConnectFault::set_up_failed:
      break;
  }
  return "connect ran out or failed" + why;
}

// Each peer's request with a silent name ends at its bound with a text naming the peer, the
// name and the bound, and the run time ends with it while the lookup goes on.
TEST(SilentNameServer, EachPeerFailsAtItsConnectBound) {
  auto lines = with_silent_resolver([] {
    const std::string name(SILENT_NAME);
    std::ostringstream out;
    const auto started = Clock::now();

    std::optional<net::Resolved> resolved;
    {
      boost::asio::io_context io;
      boost::asio::co_spawn(io, net::resolve_by(name, "9100", Clock::now() + 300ms),
                            [&](std::exception_ptr, net::Resolved r) { resolved = std::move(r); });
      io.run();
    }
    out << "resolve: " << (resolved && resolved->ran_out ? "ran out" : "answered") << "\n";

    auto laser = testing::run_with_client([&](HttpClient& client) {
      return client.get("http://" + name + ":4242/yo?name=N/A", {250ms, 1s});
    });
    out << "laser: " << (laser ? std::string("answered") : laser.message()) << "\n";

    const Status printed = console::send_label(name, 9100, "label", {400ms, 1s});
    out << "printer: " << (printed ? std::string("printed") : printed.message()) << "\n";

    const auto took = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - started);
    out << "within the resolver's time-out: " << (took < RESOLVER_TIMEOUT ? "yes" : "no") << "\n";
    return out.str();
  });
  if (!lines) GTEST_SKIP() << "no network and mount namespace of our own here";
  const std::string name(SILENT_NAME);
  EXPECT_EQ(*lines,
            "resolve: ran out\n"
            "laser: cannot connect to " +
                name + ":4242: " + name +
                " was not resolved within 250 ms\n"
                "printer: printer " +
                name + ":9100: " + name +
                " was not resolved within 400 ms\n"
                "within the resolver's time-out: yes\n");
}

// Connecting to a silent name ends at its bound as the lookup's running out, in the WebSocket
// client's words too.
TEST(SilentNameServer, ConnectingRunsOutAtTheLookup) {
  auto lines = with_silent_resolver([] {
    const std::string name(SILENT_NAME);
    std::ostringstream out;
    out << "connect: " << fault_text(connect(name, Clock::now() + 300ms)) << "\n";
    auto client = WebSocketClient::connect("ws://" + name + ":8081", "qor-test-proto", 300ms);
    out << "websocket: " << (client ? std::string("connected") : client.message()) << "\n";
    return out.str();
  });
  if (!lines) GTEST_SKIP() << "no network and mount namespace of our own here";
  EXPECT_EQ(*lines,
            "connect: resolve ran out\nwebsocket: resolving printer.never-answers timed out\n");
}

// A name that no source knows fails the lookup at once, and each peer says so in its own words.
TEST(UnknownName, EachPeerNamesTheFailedLookup) {
  auto lines = with_resolver("files", [] {
    const std::string name(UNKNOWN_NAME);
    std::ostringstream out;
    out << "connect: " << fault_text(connect(name, Clock::now() + 30s)) << "\n";
    auto laser = testing::run_with_client([&](HttpClient& client) {
      return client.get("http://" + name + ":4242/yo?name=N/A", {30s, 1s});
    });
    out << "laser: " << (laser ? std::string("answered") : laser.message()) << "\n";
    const Status printed = console::send_label(name, 9100, "label", {30s, 1s});
    out << "printer: " << (printed ? std::string("printed") : printed.message()) << "\n";
    auto client = WebSocketClient::connect("ws://" + name + ":8081", "qor-test-proto", 30s);
    out << "websocket: " << (client ? std::string("connected") : client.message()) << "\n";
    return out.str();
  });
  if (!lines) GTEST_SKIP() << "no network and mount namespace of our own here";
  EXPECT_EQ(*lines,
            "connect: resolve failed: Host not found (authoritative)\n"
            "laser: cannot resolve printer.nowhere: Host not found (authoritative)\n"
            "printer: printer printer.nowhere:9100: Host not found (authoritative)\n"
            "websocket: resolving printer.nowhere failed: Host not found (authoritative)\n");
}

}  // namespace
}  // namespace qor
