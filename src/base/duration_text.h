// A time bound as the error texts name it: "10 s", or "250 ms" where it is no whole second.
#pragma once

#include <chrono>
#include <string>

namespace qor {

inline std::string seconds_text(std::chrono::milliseconds span) {
  const auto ms = span.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
  return std::to_string(ms) + " ms";
}

}  // namespace qor
