#include "link/job_form.h"

#include <boost/asio/this_coro.hpp>

#include "base/chars.h"
#include "link/http_client.h"
#include "link/run_started.h"
#include "platform/platform.h"
#include "records/form.h"

namespace qor {

std::string job_page_url(const Job& job) {
  std::string url = "http://";
  url += CONSOLE_HOST;
  url += ':';
  append_decimal(url, CONSOLE_PORT);
  url += "/job?";
  append_job_query(url, job);
  return url;
}

Status open_in_browser(std::string_view url) {
  // The shell takes a NUL-terminated text; a NUL inside would open another address.
  if (url.find('\0') != std::string_view::npos) return fail("path contains NUL byte(s)");
  return platform::open_url(url);
}

boost::asio::awaitable<Status> open_current_job(MachineAddress machine) {
  platform::print_out(RUN_STARTED);
  // One client for the four queries of this run.
  HttpClient client(co_await boost::asio::this_coro::executor);
  auto job = co_await gather_job(client, GatherVariant::print, machine);
  QOR_CO_TRY(job);
  co_return open_in_browser(job_page_url(*job));
}

}  // namespace qor
