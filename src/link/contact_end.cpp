#include "link/contact_end.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "link/run_started.h"
#include "net/no_throw.h"
#include "net/run_time.h"
#include "platform/platform.h"
#include "store/files.h"
#include "store/store.h"

namespace qor {

LastChip& LAST_CHIP = *new LastChip;

namespace {

constexpr std::string_view LASER_FAILURE_LINE = "error(i20): ";
constexpr std::string_view LASER_FAILURE_BOX = "error(i20, Laser server): ";

constexpr std::string_view JOB_COMPLETE_MARK = "d2";
constexpr std::string_view LASER_ANSWERED_MARK = "d3";
constexpr std::string_view LASER_BODY_READ_MARK = "d4";

}  // namespace

Result<std::string> laser_url(std::string_view laser_host, std::uint16_t laser_port,
                              std::string_view chip) {
  std::string url = "http://" + std::string(laser_host) + ":" + std::to_string(laser_port) +
                    "/yo?name=" + std::string(chip);
  QOR_TRY(check_uri(url));
  return url;
}

boost::asio::awaitable<Result<HttpAnswer>> laser_notice(HttpClient& client, std::string laser_host,
                                                        std::uint16_t laser_port,
                                                        std::string chip) {
  auto url = laser_url(laser_host, laser_port, chip);
  QOR_CO_TRY(url);
  co_return co_await client.get(std::move(*url), LASER_BOUNDS);
}

boost::asio::awaitable<Status> on_contact_end(ContactEndOptions options) {
  platform::print_out(RUN_STARTED);
  auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer timer(executor, options.delay);
  // Nothing cancels the wait, so its outcome carries no news.
  (void)co_await timer.async_wait(net::no_throw);

  HttpClient client(executor);
  auto job = co_await gather_job(client, GatherVariant::contact_end, options.machine);
  QOR_CO_TRY(job);
  platform::print_out(JOB_COMPLETE_MARK);

  // Held until the laser request has ended, so a test mark meanwhile sends this chip. The lock
  // stays held across the co_awaits below; a mutex must be released on the thread that took it,
  // which holds because this run time runs on the calling thread alone (run_to_completion).
  auto chip = LAST_CHIP.hold();
  chip.replace(job->chip);
  auto settings = current_settings();
  QOR_CO_TRY(settings);
  const Settings& current = settings->settings;

  // An address that is no URI sends nothing and is reported only by the caller.
  auto url = laser_url(current.laser_host, current.laser_port, job->chip);
  QOR_CO_TRY(url);
  auto answer = co_await client.get(std::move(*url), LASER_BOUNDS);
  if (!answer) {
    platform::print_err(std::string(LASER_FAILURE_LINE) + answer.message());
    // A box that cannot be shown changes nothing; the line stands.
    (void)show_message(std::string(LASER_FAILURE_BOX) + answer.message());
    co_return answer.error();
  }
  // Any status counts as delivered.
  platform::print_out(LASER_ANSWERED_MARK);
  auto body = co_await client.read_body(*answer);
  QOR_CO_TRY(body);
  platform::print_out(LASER_BODY_READ_MARK);
  co_return Status{};
}

Status run_contact_end(const ContactEndOptions& options) {
  return net::run_to_completion([&options] { return on_contact_end(options); });
}

}  // namespace qor
