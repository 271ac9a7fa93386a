/*
 * Implements loopback HTTP fakes around one blocking server thread. It accepts a connection,
 * parses one request with Beast, records it under a lock and wakes waiters, then writes the
 * handler's reply and shuts the connection down. The control-software fake chooses a reply by the
 * query name after a fixed path prefix. The laser fake always gives one reply but can stop its
 * handler at a gate until released. Destruction sets a stop flag and connects once to wake the
 * blocked accept, then joins the thread.
 */
#include "support/fake_http.h"

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <condition_variable>
#include <thread>

namespace qor::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

constexpr std::string_view QUERY_PATH = "/api/v3/json/query/";

}  // namespace

// The thread gets a raw pointer to this state, so the server's destructor must join it before the
// state is freed.
struct FakeHttpServer::State {
  Handler handler;
  asio::io_context context;
  tcp::acceptor acceptor{context};
  std::uint16_t port = 0;
  std::atomic<bool> stopping{false};
  mutable std::mutex lock;
  mutable std::condition_variable arrived;
  std::vector<FakeRequest> requests;
  std::thread thread;

  void serve() {
    while (!stopping) {
      tcp::socket socket(context);
      boost::system::error_code ec;
      acceptor.accept(socket, ec);
      // The flag is checked after accept returns because the destructor's wake-up connection is
      // what completes it; that socket is dropped unanswered.
      if (stopping) return;
      // An accept error retries rather than ending the loop.
      if (ec) continue;
      answer(socket);
    }
  }

  void answer(tcp::socket& socket) {
    boost::system::error_code ec;
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    http::read(socket, buffer, request, ec);
    // A failed or malformed read records nothing and never calls the handler.
    if (ec) return;
    FakeRequest seen{std::string(request.method_string()), std::string(request.target()), {}};
    for (const auto& field : request) {
      seen.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    {
      std::lock_guard guard(lock);
      requests.push_back(seen);
    }
    arrived.notify_all();
    FakeReply reply = handler(seen);
    if (!reply.raw.empty()) {
      asio::write(socket, asio::buffer(reply.raw), ec);
    } else if (reply.cut_short) {
      // Declares 100 bytes more than it sends (body "abc" gives Content-Length 103), and the
      // shutdown below ends it early; the reason text is "OK" whatever the status.
      std::string head = "HTTP/1.1 " + std::to_string(reply.status) +
                         " OK\r\nContent-Length: " + std::to_string(reply.body.size() + 100) +
                         "\r\n\r\n" + reply.body;
      asio::write(socket, asio::buffer(head), ec);
    } else {
      // Version 11 means HTTP/1.1; keep_alive(false) asks for the connection to close, and
      // prepare_payload sets Content-Length from the body.
      http::response<http::string_body> response{static_cast<http::status>(reply.status), 11};
      response.body() = reply.body;
      response.keep_alive(false);
      response.prepare_payload();
      http::write(socket, response, ec);
    }
    // Errors are ignored; each connection carries exactly one request.
    socket.shutdown(tcp::socket::shutdown_both, ec);
  }
};

FakeHttpServer::FakeHttpServer(Handler handler) : state_(std::make_unique<State>()) {
  state_->handler = std::move(handler);
  // Port 0 lets the system pick a free port, read back below; the overloads without an error code
  // throw on failure.
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  state_->acceptor.open(endpoint.protocol());
  state_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  state_->acceptor.bind(endpoint);
  state_->acceptor.listen();
  state_->port = state_->acceptor.local_endpoint().port();
  state_->thread = std::thread([state = state_.get()] { state->serve(); });
}

FakeHttpServer::~FakeHttpServer() {
  // Set before the wake-up connect so serve sees it as soon as accept returns.
  state_->stopping = true;
  // A connection of our own wakes the accepting thread, which then sees the flag.
  boost::system::error_code ec;
  asio::io_context context;
  tcp::socket wake(context);
  wake.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), state_->port), ec);
  state_->thread.join();
}

std::uint16_t FakeHttpServer::port() const {
  return state_->port;
}

std::vector<FakeRequest> FakeHttpServer::requests() const {
  std::lock_guard guard(state_->lock);
  return state_->requests;
}

std::vector<std::string> FakeHttpServer::targets() const {
  std::vector<std::string> targets;
  for (const auto& request : requests()) targets.push_back(request.target);
  return targets;
}

bool FakeHttpServer::wait_for_requests(std::size_t count, std::chrono::milliseconds bound) const {
  std::unique_lock guard(state_->lock);
  // The predicate is checked under the lock, so requests recorded earlier count; false means the
  // bound passed first.
  return state_->arrived.wait_for(guard, bound, [&] { return state_->requests.size() >= count; });
}

FakeControlSoftware::FakeControlSoftware() {
  answers_.emplace("machine_status", FakeReply{200, std::string(SAMPLE_MACHINE_STATUS)});
  answers_.emplace("statistics_job_info", FakeReply{200, std::string(SAMPLE_JOB_INFO)});
  answers_.emplace("statistics_project_info", FakeReply{200, std::string(SAMPLE_PROJECT_INFO)});
  answers_.emplace("statistics_session_info", FakeReply{200, std::string(SAMPLE_SESSION_INFO)});
  server_ = std::make_unique<FakeHttpServer>([this](const FakeRequest& request) {
    std::string_view target = request.target;
    // The target is compared byte for byte, so a query string such as "machine_status?x=1" is not
    // found and gets a 404.
    if (target.substr(0, QUERY_PATH.size()) != QUERY_PATH) return FakeReply{404, "not found"};
    std::lock_guard guard(lock_);
    // The reply is copied under lock_, so answer() may change replies while the server is serving.
    auto found = answers_.find(target.substr(QUERY_PATH.size()));
    if (found == answers_.end()) return FakeReply{404, "not found"};
    return found->second;
  });
}

void FakeControlSoftware::answer(std::string_view query, FakeReply reply) {
  std::lock_guard guard(lock_);
  // Replaces any earlier reply for the query.
  answers_[std::string(query)] = std::move(reply);
}

struct FakeLaserServer::Gate {
  std::mutex lock;
  std::condition_variable opened;
  bool held = false;
  std::size_t passed = 0;

  void pass() {
    std::unique_lock guard(lock);
    // While held, the server thread blocks here, so later connections wait in the listen queue
    // unaccepted.
    opened.wait(guard, [&] { return !held; });
    ++passed;
  }
};

FakeLaserServer::FakeLaserServer(FakeReply reply)
    : gate_(std::make_unique<Gate>()), reply_(std::move(reply)) {
  server_ = std::make_unique<FakeHttpServer>([this](const FakeRequest&) {
    gate_->pass();
    return reply_;
  });
}

FakeLaserServer::~FakeLaserServer() {
  // Opens the gate first; otherwise a handler stuck at it would keep the server's destructor from
  // joining its thread.
  release();
  server_.reset();
}

void FakeLaserServer::hold_answers() {
  std::lock_guard guard(gate_->lock);
  gate_->held = true;
}

void FakeLaserServer::release() {
  {
    std::lock_guard guard(gate_->lock);
    gate_->held = false;
  }
  gate_->opened.notify_all();
}

std::size_t FakeLaserServer::answered() const {
  std::lock_guard guard(gate_->lock);
  return gate_->passed;
}

std::uint16_t unused_loopback_port() {
  asio::io_context context;
  tcp::acceptor acceptor(context, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  // The acceptor closes on return, so the port is free again but nothing keeps others from taking
  // it.
  return acceptor.local_endpoint().port();
}

}  // namespace qor::testing
