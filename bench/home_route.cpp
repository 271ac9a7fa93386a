// The home route called in-process, without HTTP, as the console's workers would call it:
// home_route THREADS MILLISECONDS calls it on THREADS threads for that long on the store under
// HOME and prints one JSON line with the calls answered and the seconds taken. The console's
// throughput under load is judged against this figure.
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "console/http.h"
#include "console/pages.h"

namespace {

std::int64_t read_count(const char* text) {
  std::int64_t value = -1;
  const char* end = text + std::strlen(text);
  auto [rest, ec] = std::from_chars(text, end, value);
  return ec == std::errc() && rest == end && value > 0 ? value : -1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::int64_t threads = argc == 3 ? read_count(argv[1]) : -1;
  const std::int64_t milliseconds = argc == 3 ? read_count(argv[2]) : -1;
  if (threads < 1 || threads > 4096 || milliseconds < 1) {
    std::fprintf(stderr, "usage: home_route THREADS MILLISECONDS\n");
    return 2;
  }
  using Clock = std::chrono::steady_clock;
  std::atomic<std::int64_t> waiting{threads};
  std::atomic<bool> stopping{false};
  std::atomic<std::int64_t> calls{0};
  std::atomic<std::int64_t> failures{0};
  std::vector<std::thread> callers;
  for (std::int64_t t = 0; t < threads; ++t) {
    callers.emplace_back([&] {
      qor::console::Request request;
      request.method = "GET";
      request.path = "/";
      request.peer = "127.0.0.1";
      // Every thread starts at once, so none runs alone at the start.
      waiting.fetch_sub(1);
      while (waiting.load() > 0) std::this_thread::yield();
      std::int64_t answered = 0;
      while (!stopping.load(std::memory_order_relaxed)) {
        auto page = qor::console::home(request);
        if (!page || page->status != 200 || page->body.empty()) {
          const std::string why = page ? "status " + std::to_string(page->status) : page.message();
          if (failures.fetch_add(1) == 0) std::fprintf(stderr, "home failed: %s\n", why.c_str());
          continue;
        }
        ++answered;
      }
      calls.fetch_add(answered);
    });
  }
  while (waiting.load() > 0) std::this_thread::yield();
  const Clock::time_point started = Clock::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
  stopping.store(true);
  for (auto& caller : callers) caller.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  std::printf("{\"threads\": %lld, \"calls\": %lld, \"failures\": %lld, \"seconds\": %.6f}\n",
              static_cast<long long>(threads), static_cast<long long>(calls.load()),
              static_cast<long long>(failures.load()), seconds);
  return failures.load() == 0 ? 0 : 1;
}
