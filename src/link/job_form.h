// The job form from the machine: the tray's "Print" opens the console's form filled with the job
// the machine runs now.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "link/gather.h"
#include "records/records.h"

namespace qor {

// Where the browser finds the console; fixed, whatever the console server's own settings say.
inline constexpr std::string_view CONSOLE_HOST = "localhost";
inline constexpr std::uint16_t CONSOLE_PORT = 8000;

// "http://localhost:8000/job?jid=..." with the fourteen fields in record order, each text
// percent-encoded so that the form shows exactly the job.
std::string job_page_url(const Job& job);

// Opens the address in the default browser; an address holding a NUL is refused first.
Status open_in_browser(std::string_view url);

// Gathers the current job (the Print variant) and opens its job form; the first error met.
boost::asio::awaitable<Status> open_current_job(MachineAddress machine = {});

}  // namespace qor
