// What the console server hands a route's handler and takes back from it.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/result.h"
#include "records/records.h"

namespace qor::console {

// A request's header fields in one text, "name:value" a line, so that a field costs the program
// no more than its bytes on the wire: a connection may hold a head of a hundred tiny fields.
// Names never hold ":" and values never CR or LF, as on the wire.
class Fields {
 public:
  Fields() = default;
  Fields(const std::vector<std::pair<std::string, std::string>>& fields);
  // Room for fields of `bytes` bytes on the wire, so that adding them never grows the text.
  void reserve(std::size_t bytes) { text_.reserve(bytes); }
  void add(std::string_view name, std::string_view value);
  // The first value of a field, its name compared without regard to case.
  std::optional<std::string_view> find(std::string_view name) const;

 private:
  std::string text_;
};

struct Request {
  std::string method;
  std::string path;
  std::string query;  // the raw part of the target after the first "?"
  Fields headers;
  std::string peer;  // the connection peer's address in its standard text form
  std::string body;

  // The first value of a header, its name compared without regard to case.
  std::optional<std::string_view> header(std::string_view name) const;
};

struct Response {
  int status = 200;
  std::string content_type;
  std::string body;
  std::string location;  // for a redirect
};

// The client's address in its standard text form, as stored in the rows' ip.
struct ClientIp {
  std::string ip;
};

// 200, "text/html; charset=utf-8".
Response html_page(std::string html);
// 200, "text/plain; charset=utf-8", "Ok".
Response ok_text();
// 303 "See Other" to "/".
Response see_other_home();

// A handler's error answers 500; form handlers run after `client_ip` and the form check.
using PageHandler = std::function<Result<Response>(const Request&)>;
using JobFormHandler = std::function<Result<Response>(const Request&, const ClientIp&, Job)>;
using SettingsFormHandler =
    std::function<Result<Response>(const Request&, const ClientIp&, Settings)>;

// Routes that store, print or send something refuse requests from other sites' pages (403), so
// that a page the operator opens cannot change the settings or print through the browser.
enum class CrossSite { served, refused };

struct Route {
  std::string_view name;
  std::string_view method;
  std::string_view path;
  std::variant<PageHandler, JobFormHandler, SettingsFormHandler> handler;
  CrossSite cross_site = CrossSite::served;
};

}  // namespace qor::console
