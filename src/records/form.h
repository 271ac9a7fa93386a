// The form format of the two records: the readers of form bodies and query strings, the pieces
// of the console's form check, and the job form's query written from a job.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "records/records.h"

namespace qor {

// What the form check answers for a body (after the content type and UTF-8 checks).
enum class FormAnswer {
  accepted,       // the handler runs with the record
  malformed,      // 400 "The request's form string was malformed."
  unprocessable,  // 422 "The incoming form failed to parse."
};

template <class Record>
struct FormCheck {
  FormAnswer answer = FormAnswer::unprocessable;
  std::optional<Record> record;  // set when accepted
};

// A raw key and value of a form body or a query string.
using FormItem = std::pair<std::string_view, std::string_view>;

// Why a reader gave no record.
enum class FormFault { bad_value, unexpected_key, missing_field };
struct FormError {
  FormFault fault = FormFault::missing_field;
  std::string key;    // the raw key, or the name of the missing field
  std::string value;  // the raw value; empty for a missing field
  bool operator==(const FormError&) const = default;
};
template <class Record>
using FormRead = std::variant<Record, FormError>;

// The readers take the items in body order; strict refuses any key but the fields and "_method".
FormRead<Job> job_from_form(std::span<const FormItem> items, bool strict);
FormRead<Settings> settings_from_form(std::span<const FormItem> items, bool strict);

// Runs the strict reader over the body's items, then the splitting rule over what it left.
FormCheck<Job> check_job_form(std::string_view body);
FormCheck<Settings> check_settings_form(std::string_view body);

// For the job form's query reader: the two numbers by field number, the text fields' members by
// field number (none for a number), all taken from the job's table.
inline constexpr std::size_t JOB_JID_FIELD = field_number(JOB_FIELDS, "jid");
inline constexpr std::size_t JOB_QTY_FIELD = field_number(JOB_FIELDS, "qty");
inline constexpr std::array<std::string Job::*, JOB_FIELD_COUNT> JOB_TEXT_FIELDS = [] {
  std::array<std::string Job::*, JOB_FIELD_COUNT> texts{};
  for (std::size_t field = 0; field < JOB_FIELD_COUNT; ++field) {
    const auto& member = JOB_FIELDS[field].member;
    if (std::holds_alternative<std::string Job::*>(member)) {
      texts[field] = std::get<std::string Job::*>(member);
    }
  }
  return texts;
}();

// A raw number of a form or a query, not decoded: an optional "+" (for the signed reading also
// "-"), then one or more decimal digits and nothing else, within the type's range.
std::optional<std::int64_t> read_signed(std::string_view raw);
std::optional<std::uint64_t> read_unsigned(std::string_view raw);

// The items of a query string by the splitting rule; a further "=" silently ends the items.
std::vector<FormItem> query_items(std::string_view query);
// "+" to blank, "%" with two hex digits to its byte; nullopt when the bytes are not UTF-8.
std::optional<std::string> decode_form_value(std::string_view raw);

// The job form's query: every field in record order from "jid=" on, its name, "=" and its value,
// numbers in decimal and texts percent-encoded.
void append_job_query(std::string& link, const Job& job);

}  // namespace qor
