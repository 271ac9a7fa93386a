// The job and settings records, the one table of each record's fields, and their one text form,
// compact JSON.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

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

// One field of a record: its name, which is its JSON key and its form key, and its member, whose
// type is the field's kind. The JSON reader and writer, the form readers and the job form's
// query all walk the record's table, so a field is added in one row.
template <class Record, class... Kinds>
struct RecordField {
  std::string_view name;
  std::variant<Kinds Record::*...> member;
};

using JobField = RecordField<Job, std::int64_t, std::uint64_t, std::string>;
using SettingsField = RecordField<Settings, std::string, std::uint16_t, std::optional<std::string>>;

// In declared order, which is the JSON key order and the array element order.
inline constexpr auto JOB_FIELDS = std::to_array<JobField>({
    {"jid", &Job::jid},
    {"job", &Job::job},
    {"part", &Job::part},
    {"qty", &Job::qty},
    {"start", &Job::start},
    {"stop", &Job::stop},
    {"checksum", &Job::checksum},
    {"chip", &Job::chip},
    {"vendor", &Job::vendor},
    {"part_type", &Job::part_type},
    {"date", &Job::date},
    {"lot", &Job::lot},
    {"user", &Job::user},
    {"machine", &Job::machine},
});

inline constexpr auto SETTINGS_FIELDS = std::to_array<SettingsField>({
    {"printer_host", &Settings::printer_host},
    {"printer_port", &Settings::printer_port},
    {"laser_host", &Settings::laser_host},
    {"laser_port", &Settings::laser_port},
    // The one field that may be left out: absent when it never stands in the text.
    {"machine", &Settings::machine},
});

inline constexpr std::size_t JOB_FIELD_COUNT = JOB_FIELDS.size();
inline constexpr std::size_t SETTINGS_FIELD_COUNT = SETTINGS_FIELDS.size();

// The number of the field named `key` (byte for byte), or the table's size when none is.
template <class Fields>
constexpr std::size_t field_number(const Fields& fields, std::string_view key) {
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].name == key) return i;
  }
  return fields.size();
}

// Calls visit(name, member) for every field in declared order, each member as its own pointer
// type, so that every call compiles to that field's own code.
template <const auto& FIELDS, class Visit>
constexpr void for_each_field(Visit&& visit) {
  const auto each = [&]<std::size_t... I>(std::index_sequence<I...>) {
    (visit(FIELDS[I].name, std::get<FIELDS[I].member.index()>(FIELDS[I].member)), ...);
  };
  each(std::make_index_sequence<FIELDS.size()>{});
}

// An optional member may be left out of a text; every other field is required.
template <class Kind>
inline constexpr bool IS_OPTIONAL_KIND = false;
template <class Kind>
inline constexpr bool IS_OPTIONAL_KIND<std::optional<Kind>> = true;

template <class Field>
constexpr bool is_optional_field(const Field& field) {
  return std::visit([]<class Record, class Kind>(Kind Record::*) { return IS_OPTIONAL_KIND<Kind>; },
                    field.member);
}

namespace detail {
template <class Fields>
constexpr bool names_and_members_unique(const Fields& fields) {
  for (std::size_t i = 0; i < fields.size(); ++i) {
    for (std::size_t j = i + 1; j < fields.size(); ++j) {
      if (fields[i].name == fields[j].name || fields[i].member == fields[j].member) return false;
    }
  }
  return true;
}
}  // namespace detail
// A row copied from another that keeps its name or its member fails here, at build time.
static_assert(detail::names_and_members_unique(JOB_FIELDS));
static_assert(detail::names_and_members_unique(SETTINGS_FIELDS));

std::string job_to_json(const Job& job);
std::string settings_to_json(const Settings& settings);
Result<Job> job_from_json(std::string_view text);
Result<Settings> settings_from_json(std::string_view text);

// The field's number in declared order, or the field count when no field has that name.
std::size_t job_field_index(std::string_view key);
std::size_t settings_field_index(std::string_view key);

}  // namespace qor
