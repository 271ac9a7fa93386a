// Fake HTTP peers on loopback: the control software's query interface and a laser server.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qor::testing {

struct FakeRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
};

struct FakeReply {
  unsigned status = 200;
  std::string body;
  // Promises more body than it sends, then closes the connection.
  bool cut_short = false;
  // When not empty, sent as it is in place of an answer made of the fields above.
  std::string raw{};
};

// An HTTP/1.1 server on 127.0.0.1 at a free port. One connection at a time, one request per
// connection; the handler runs on the server's own thread.
class FakeHttpServer {
 public:
  using Handler = std::function<FakeReply(const FakeRequest&)>;

  explicit FakeHttpServer(Handler handler);
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;
  ~FakeHttpServer();

  std::uint16_t port() const;
  // Every request received so far, in order.
  std::vector<FakeRequest> requests() const;
  std::vector<std::string> targets() const;
  // Waits (bounded) until at least `count` requests have arrived.
  bool wait_for_requests(std::size_t count,
                         std::chrono::milliseconds bound = std::chrono::seconds(10)) const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Answers that make a complete job; tests change one of them at a time.
inline constexpr std::string_view SAMPLE_MACHINE_STATUS = R"({"payload":{"host":"line-7"}})";
inline constexpr std::string_view SAMPLE_JOB_INFO =
    R"({"payload":{"rowid":42,"name":"WO-1001","qty":5990,)"
    R"("start_at":"2021-05-14 01:20:00","stop_at":"20210514T023000"}})";
inline constexpr std::string_view SAMPLE_PROJECT_INFO =
    R"({"payload":{"pinfo":{"project_barcode":"P-77","checksum":"C0FFEE","barcode":"CHIP-9",)"
    R"("vendor":"Stra\u00dfe ag","device":"sensor"}}})";
inline constexpr std::string_view SAMPLE_SESSION_INFO = R"({"payload":{"session":3}})";

// The control software's four queries under "/api/v3/json/query/"; any other path is a 404.
class FakeControlSoftware {
 public:
  FakeControlSoftware();

  // What the query answers from now on.
  void answer(std::string_view query, FakeReply reply);
  void answer(std::string_view query, std::string_view body) {
    answer(query, FakeReply{200, std::string(body)});
  }

  std::uint16_t port() const { return server_->port(); }
  std::vector<std::string> targets() const { return server_->targets(); }

 private:
  mutable std::mutex lock_;
  std::map<std::string, FakeReply, std::less<>> answers_;
  std::unique_ptr<FakeHttpServer> server_;
};

// A laser server recording each request target; answers can be held back until released.
class FakeLaserServer {
 public:
  explicit FakeLaserServer(FakeReply reply = {200, "ok"});
  ~FakeLaserServer();

  // Keeps every answer back until release().
  void hold_answers();
  void release();
  // Answers that have passed the hold so far.
  std::size_t answered() const;

  std::uint16_t port() const { return server_->port(); }
  std::vector<std::string> targets() const { return server_->targets(); }
  bool wait_for_requests(std::size_t count) const { return server_->wait_for_requests(count); }

 private:
  struct Gate;
  std::unique_ptr<Gate> gate_;
  FakeReply reply_;
  std::unique_ptr<FakeHttpServer> server_;
};

// A loopback port on which nothing listens (it was free a moment ago).
std::uint16_t unused_loopback_port();

}  // namespace qor::testing
