// Quit while the console is busy: the console's threads are never waited for, so its handlers
// may still be at work while the process ends.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace qor::system_test {
namespace {

constexpr int CLIENTS = 32;
// Answers seen before "Quit", so that every client is sending by then.
constexpr int ANSWERS_BEFORE_QUIT = 256;

// Clients that send GET requests for the job form, one after another, until stopped.
class BusyClients {
 public:
  BusyClients() {
    for (int i = 0; i < CLIENTS; ++i) {
      // The bare form copies the sample job whole; a filled one overrides it from the query.
      const std::string target = i % 2 == 0 ? "/job" : "/job?jid=7&job=W%2B1&machine=M";
      clients_.emplace_back([this, target] {
        while (!stop_) {
          auto answer = http_get(target);
          if (answer && answer->status == 200) ++answered_;
        }
      });
    }
  }
  ~BusyClients() { stop(); }

  bool wait_for_answers(int count) const {
    const auto deadline = std::chrono::steady_clock::now() + WAIT;
    while (answered_ < count) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  void stop() {
    stop_ = true;
    for (auto& client : clients_) {
      if (client.joinable()) client.join();
    }
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> answered_{0};
  std::vector<std::thread> clients_;
};

TEST(Shutdown, QuitWithJobFormRequestsInFlightEndsWithStatus0AfterExiting) {
  Sandbox sandbox;
  Program program(sandbox);
  ASSERT_TRUE(program.wait_ready()) << program.transcript();
  ASSERT_TRUE(wait_for_port(8000)) << program.transcript();

  BusyClients clients;
  ASSERT_TRUE(clients.wait_for_answers(ANSWERS_BEFORE_QUIT)) << program.transcript();
  program.choose("Quit");
  const auto status = program.wait_exit();
  clients.stop();

  EXPECT_EQ(status, 0) << program.transcript();
  ASSERT_FALSE(program.out().all().empty());
  EXPECT_EQ(program.out().all().back(), "exiting.") << program.transcript();
  EXPECT_EQ(program.err().joined(), "") << program.transcript();
}

}  // namespace
}  // namespace qor::system_test
