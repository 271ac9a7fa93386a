// The job and settings records and their one text form, compact JSON.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace qor {

struct Job {
  std::int64_t jid = 0;
  std::string job;
  std::string part;
  std::uint64_t qty = 0;
  std::string start;
  std::string stop;
  std::string checksum;
  std::string chip;
  std::string vendor;
  std::string part_type;
  std::string date;
  std::string lot;
  std::string user;
  std::string machine;

  bool operator==(const Job&) const = default;
};

struct Settings {
  std::string printer_host;
  std::uint16_t printer_port = 0;
  std::string laser_host;
  std::uint16_t laser_port = 0;
  // Absent and present-but-empty are different states.
  std::optional<std::string> machine;

  bool operator==(const Settings&) const = default;
};

inline constexpr std::size_t JOB_FIELD_COUNT = 14;
inline constexpr std::size_t SETTINGS_FIELD_COUNT = 5;

std::string job_to_json(const Job& job);
std::string settings_to_json(const Settings& settings);
Result<Job> job_from_json(std::string_view text);
Result<Settings> settings_from_json(std::string_view text);

// The field's number in declared order, or the field count when no field has that name.
std::size_t job_field_index(std::string_view key);
std::size_t settings_field_index(std::string_view key);

}  // namespace qor
