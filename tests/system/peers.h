// Fake peers for the system tests, each serving on its own thread until it is dropped.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qor::system_test {

// A plain TCP listener that accepts every connection, answers nothing and keeps the bytes each
// connection sent, in the order the connections came. Holds its address and port while it lives.
class RecordingListener {
 public:
  RecordingListener(const std::string& address, std::uint16_t port);
  ~RecordingListener();
  RecordingListener(const RecordingListener&) = delete;
  RecordingListener& operator=(const RecordingListener&) = delete;

  std::uint16_t port() const;
  // What every connection sent up to now, one entry per connection.
  std::vector<std::string> received() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace qor::system_test
