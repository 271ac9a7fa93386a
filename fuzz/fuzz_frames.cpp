// The WebSocket frame reader on arbitrary server bytes, fed in pieces whose sizes the input
// chooses: it must never crash, hang or leak, and never exceed its message bound.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "link/frames.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::size_t step = data[0] % 64 + 1;
  std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  constexpr std::size_t bound = 4096;
  qor::MessageReader reader(bound);
  for (std::size_t at = 0; at < bytes.size(); at += step) {
    reader.feed(bytes.substr(at, step));
    for (;;) {
      auto next = reader.next();
      if (!next) return 0;
      if (!*next) break;
      if ((*next)->payload.size() > bound) std::abort();
      (void)qor::client_frame(**next, {1, 2, 3, 4});
    }
  }
  return 0;
}
