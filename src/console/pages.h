// The console's pages and the reading of their query parameters. The builders are pure: each
// route reads its data, then hands it here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "console/http.h"
#include "records/records.h"
#include "store/store.h"

namespace qor::console {

// Jobs on one home page, and the step of its "next" link.
inline constexpr std::int64_t PAGE_SIZE = 10;

// The script the home page loads from "/home.js".
extern const std::string_view HOME_JS;

// The job form's values from the raw query; what is missing or does not read comes from
// `defaults`. Fails when a decoded text is not UTF-8.
Result<Job> read_job_query(std::string_view query, const Job& defaults);
// The last "max" item of the raw query decides; one that does not read counts as absent.
std::optional<std::int64_t> read_max(std::string_view query);

std::string job_form_page(const Job& job);
std::string home_page(std::string_view build_time, std::int64_t start_id,
                      const std::vector<JobRow>& jobs, const SettingsRow& settings);
std::string settings_page(const Settings& settings);

// The routes that show the pages: GET "/" and "/home.js", GET "/job", GET and POST "/settings".
Result<Response> home(const Request& request);
Result<Response> home_js(const Request& request);
Result<Response> job_get(const Request& request);
Result<Response> settings_get(const Request& request);
Result<Response> settings_post(const Request& request, const ClientIp& client, Settings settings);

}  // namespace qor::console
