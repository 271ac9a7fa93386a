// Gathering the machine's current job from the control software's query interface.
#pragma once

#include <array>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "link/http_client.h"
#include "records/records.h"

namespace qor {

inline constexpr std::string_view MACHINE_HOST = "127.0.0.1";
inline constexpr std::uint16_t MACHINE_PORT = 8081;

// The control software's address; fixed in the program, other ports only for tests' fakes.
struct MachineAddress {
  std::string host{MACHINE_HOST};
  std::uint16_t port = MACHINE_PORT;
};

// Asked in this order, each under "/api/v3/json/query/".
inline constexpr std::array<std::string_view, 4> MACHINE_QUERIES = {
    "machine_status", "statistics_job_info", "statistics_project_info", "statistics_session_info"};

// The tray's "Print" fills the job form; a contact end feeds the laser server.
enum class GatherVariant { print, contact_end };

// The job the machine runs now, or the first error met. A failed request is reported here with
// its query's tag; every other error only travels back.
boost::asio::awaitable<Result<Job>> gather_job(HttpClient& client, GatherVariant variant,
                                               MachineAddress machine = {});

}  // namespace qor
