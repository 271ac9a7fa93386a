// The console's reading of requests on arbitrary client bytes, fed to one connection in reads
// whose size the input chooses: it must never crash, hang or leak, and whatever it answers is
// HTTP.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "bytes_server.h"

namespace {

using namespace qor;
using namespace qor::console;

// Routes of the fuzzer's own: a page, the two forms and a failing one, none touching the store.
std::vector<Route> routes() {
  return {
      {"page", "GET", "/", [](const Request& r) -> Result<Response> { return html_page(r.query); }},
      {"fails", "GET", "/fails", [](const Request&) -> Result<Response> { return fail("no"); }},
      {"job_post", "POST", "/job",
       [](const Request&, const ClientIp&, Job) -> Result<Response> { return see_other_home(); }},
      {"settings_post", "POST", "/settings",
       [](const Request&, const ClientIp&, Settings) -> Result<Response> {
         return see_other_home();
       }},
  };
}

ServerSettings settings() {
  ServerSettings settings;
  settings.workers = 1;
  settings.log_level = LogLevel::off;
  return settings;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // Mostly whole reads, as on a quick connection; sometimes small ones, across every boundary.
  const std::size_t piece = data[0] < 128 ? 65536 : data[0] - 127;
  const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  // Made once: a state and a worker pool for every input would cost far more than the input.
  static BytesServer server(settings(), routes());
  const std::string output = server.answer(input, piece);
  if (!output.empty() && output.compare(0, 7, "HTTP/1.") != 0) {
    std::fprintf(stderr, "the answer is not HTTP\n");
    std::abort();
  }
  return 0;
}
