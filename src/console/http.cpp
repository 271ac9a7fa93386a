/*
 * Stores request header fields as one text and builds the few fixed responses that the console's
 * handlers return.
 */
#include "console/http.h"

#include "base/chars.h"

namespace qor::console {

Fields::Fields(const std::vector<std::pair<std::string, std::string>>& fields) {
  for (const auto& [name, value] : fields) add(name, value);
}

void Fields::add(std::string_view name, std::string_view value) {
  // Every field ends in a newline, and find relies on that to locate the end of each line.
  text_.append(name).append(1, ':').append(value).append(1, '\n');
}

std::optional<std::string_view> Fields::find(std::string_view name) const {
  const std::string_view text = text_;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = text.find('\n', at);
    const std::string_view line = text.substr(at, end - at);
    const std::size_t colon = line.find(':');
    // The returned view points into text_, so a later add that grows the string can leave it
    // dangling.
    if (equals_ignoring_case(line.substr(0, colon), name)) return line.substr(colon + 1);
    at = end + 1;
  }
  return std::nullopt;
}

std::optional<std::string_view> Request::header(std::string_view name) const {
  return headers.find(name);
}

Response html_page(std::string html) {
  return Response{200, "text/html; charset=utf-8", std::move(html), {}};
}

Response ok_text() {
  return Response{200, "text/plain; charset=utf-8", "Ok", {}};
}

Response see_other_home() {
  // A redirect carries only its location; its content type and body stay empty.
  return Response{303, {}, {}, "/"};
}

}  // namespace qor::console
