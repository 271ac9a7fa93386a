// The form readers for the two records and the pieces of the console's form check.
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

// The text fields of a Job by field number; the two numbers, jid and qty, have none.
inline constexpr std::size_t JOB_JID_FIELD = 0;
inline constexpr std::size_t JOB_QTY_FIELD = 3;
inline constexpr std::array<std::string Job::*, JOB_FIELD_COUNT> JOB_TEXT_FIELDS = {
    nullptr,    &Job::job,    &Job::part,      nullptr,    &Job::start, &Job::stop, &Job::checksum,
    &Job::chip, &Job::vendor, &Job::part_type, &Job::date, &Job::lot,   &Job::user, &Job::machine};

// A raw number of a form or a query, not decoded: an optional "+" (for the signed reading also
// "-"), then one or more decimal digits and nothing else, within the type's range.
std::optional<std::int64_t> read_signed(std::string_view raw);
std::optional<std::uint64_t> read_unsigned(std::string_view raw);

// The items of a query string by the splitting rule; a further "=" silently ends the items.
std::vector<FormItem> query_items(std::string_view query);
// "+" to blank, "%" with two hex digits to its byte; nullopt when the bytes are not UTF-8.
std::optional<std::string> decode_form_value(std::string_view raw);
bool is_utf8(std::string_view bytes);

// Every byte but A-Z a-z 0-9 "-" "." "_" "~" as "%" and two upper-case hex digits, so a link
// value reads back through the form decoding as exactly itself.
void append_url_encoded(std::string& link, std::string_view value);
std::string url_encode(std::string_view value);

// The job form's query: the fourteen fields in record order from "jid=" on, values encoded.
void append_job_query(std::string& link, const Job& job);

}  // namespace qor
