// The test mark's resend of the remembered chip.
#include "link/resend.h"

#include <boost/asio/this_coro.hpp>

#include "link/contact_end.h"
#include "platform/platform.h"
#include "records/unicode.h"
#include "store/store.h"

namespace qor {

boost::asio::awaitable<Status> resend_last_chip() {
  auto settings = current_settings();
  QOR_CO_TRY(settings);
  const Settings& current = settings->settings;
  HttpClient client(co_await boost::asio::this_coro::executor);
  // The lock only for the copy, never across the request: a contact end may be waiting for it.
  std::string chip = LAST_CHIP.read();
  auto answer =
      co_await laser_notice(client, current.laser_host, current.laser_port, std::move(chip));
  QOR_CO_TRY(answer);
  auto body = co_await client.read_body(*answer);
  QOR_CO_TRY(body);
  platform::print_out(utf8_lossy(*body));
  co_return Status{};
}

}  // namespace qor
