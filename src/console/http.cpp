#include "console/http.h"

#include <algorithm>

namespace qor::console {
namespace {

bool same_name(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [&](char x, char y) { return lower(x) == lower(y); });
}

}  // namespace

std::optional<std::string_view> Request::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (same_name(key, name)) return std::string_view(value);
  }
  return std::nullopt;
}

Response html_page(std::string html) {
  return Response{200, "text/html; charset=utf-8", std::move(html), {}};
}

Response ok_text() {
  return Response{200, "text/plain; charset=utf-8", "Ok", {}};
}

Response see_other_home() {
  return Response{303, {}, {}, "/"};
}

}  // namespace qor::console
