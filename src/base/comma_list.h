// The elements of a comma-separated list (a header value, a setting), one after another.
#pragma once

#include <optional>
#include <string_view>

namespace qor {

// Each element as written between its commas, blanks and all: "" is one empty element and
// "a,,b" three. Callers trim and skip as their own rules say.
class CommaList {
 public:
  constexpr explicit CommaList(std::string_view text) : rest_(text) {}

  // The next element, or nullopt after the last.
  constexpr std::optional<std::string_view> next() {
    if (ended_) return std::nullopt;
    const std::size_t comma = rest_.find(',');
    const std::string_view element = rest_.substr(0, comma);
    if (comma == std::string_view::npos) {
      ended_ = true;
    } else {
      rest_.remove_prefix(comma + 1);
    }
    return element;
  }

 private:
  std::string_view rest_;
  bool ended_ = false;
};

}  // namespace qor
