// The SQLite job store "jobs.db". Every operation opens its own connection and closes it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "records/records.h"

namespace qor {

struct JobRow {
  std::int64_t id = 0;
  std::string ip;
  Job job;
  std::string ts;
};

struct SettingsRow {
  std::string ip;
  Settings settings;
};

// Stored with ip "localhost" when the settings table is empty. Never destroyed: a console
// handler may still read it while the process ends.
extern const Settings& DEFAULT_SETTINGS;

Result<std::filesystem::path> db_path();
Status create_tables();
Result<std::int64_t> insert_settings(std::string_view ip, const Settings& settings);
Result<SettingsRow> get_settings(std::int64_t id);
Result<std::int64_t> max_settings_id();
Result<SettingsRow> current_settings();
Result<std::int64_t> insert_job(std::string_view ip, const Job& job);
Result<std::int64_t> max_job_id();
Result<std::vector<JobRow>> get_jobs(std::int64_t start_id, std::int64_t limit);

}  // namespace qor
