/*
 * Turns form bodies and query strings into Job and Settings records, and writes a job back out as
 * a query. split_form cuts a body into raw key/value views that point into the body, so the items
 * must not outlive it. read_form then matches each key against a record's field table, decodes the
 * value by the member's type and keeps track of which fields were set. check_form joins the two
 * with strict keys and maps the outcome to accepted, malformed or unprocessable, and query_items
 * reuses the same split for queries.
 */
#include "records/form.h"

#include <algorithm>
#include <bitset>
#include <concepts>
#include <type_traits>

#include "base/chars.h"
#include "records/unicode.h"
#include "records/url_encoding.h"

namespace qor {
namespace {

// A body split into items; complete is false when a value held a further "=".
struct FormSplit {
  std::vector<FormItem> items;
  bool complete = true;
};

// Each "&"-separated piece gives one item, and a piece without "=" is a key with an empty value.
// For "a=1&b&&=" the items are (a,"1") and (b,""), and the empty pieces are dropped.
FormSplit split_form(std::string_view body) {
  FormSplit split;
  std::size_t pos = 0;
  while (pos < body.size()) {
    const std::size_t key_end = body.find_first_of("=&", pos);
    std::string_view key;
    std::string_view value;
    if (key_end == std::string_view::npos) {
      key = body.substr(pos);
      pos = body.size();
    } else if (body[key_end] == '&') {
      key = body.substr(pos, key_end - pos);
      pos = key_end + 1;
    } else {
      key = body.substr(pos, key_end - pos);
      const std::size_t value_start = key_end + 1;
      // With no further "&" the value runs to the end of the body, and pos then lands one past the
      // end, which ends the loop.
      const std::size_t value_end = std::min(body.find('&', value_start), body.size());
      value = body.substr(value_start, value_end - value_start);
      // For "a=1=2" the split stops here: the items read so far are kept, but complete is false.
      if (value.find('=') != std::string_view::npos) {
        split.complete = false;
        return split;
      }
      pos = value_end + 1;
    }
    if (!key.empty() || !value.empty()) split.items.emplace_back(key, value);
  }
  return split;
}

// A "+" before the digits, or a "-" where the type has negative values.
template <class T>
std::optional<T> read_number(std::string_view raw) {
  // For an unsigned T a leading "-" is not removed and reaches read_decimal as it stands.
  const bool negative = std::is_signed_v<T> && raw.starts_with('-');
  if (negative || raw.starts_with('+')) raw.remove_prefix(1);
  return read_decimal<T>(raw, negative);
}

// One item's raw value into its field, by the field's kind; false when the value is not valid.
template <std::integral Number>
bool read_value(std::string_view raw, Number& out) {
  const std::optional<Number> value = read_number<Number>(raw);
  if (value) out = *value;
  return value.has_value();
}

bool read_value(std::string_view raw, std::string& out) {
  std::optional<std::string> text = decode_form_value(raw);
  if (!text) return false;
  out = std::move(*text);
  return true;
}

// A value that does not decode is no fault here: it leaves the field absent.
bool read_value(std::string_view raw, std::optional<std::string>& out) {
  out = decode_form_value(raw);
  return true;
}

FormError item_error(FormFault fault, const FormItem& item) {
  return {fault, std::string(item.first), std::string(item.second)};
}

// An item whose key names no field: skipped, unless strict refuses it.
bool refuses_key(const FormItem& item, bool strict) {
  return strict && item.first != "_method";
}

// Items in body order, a repeated key setting its field again; then the first required field
// never set, in declared order, is missing.
template <const auto& FIELDS, class Record>
FormRead<Record> read_form(std::span<const FormItem> items, bool strict) {
  Record record;
  std::bitset<FIELDS.size()> read;
  for (const FormItem& item : items) {
    // A key that names no field gives FIELDS.size().
    const std::size_t field = field_number(FIELDS, item.first);
    if (field == FIELDS.size()) {
      if (refuses_key(item, strict)) return item_error(FormFault::unexpected_key, item);
      continue;
    }
    // The member pointer's type picks the read_value overload, so integers are read as decimals
    // and texts are percent-decoded.
    const bool valid = std::visit(
        [&](auto member) { return read_value(item.second, record.*member); }, FIELDS[field].member);
    // The first bad item ends the read, and later items are not looked at.
    if (!valid) return item_error(FormFault::bad_value, item);
    read.set(field);
  }
  for (std::size_t field = 0; field < FIELDS.size(); ++field) {
    if (!read[field] && !is_optional_field(FIELDS[field])) {
      return FormError{FormFault::missing_field, std::string(FIELDS[field].name), {}};
    }
  }
  return record;
}

template <class Record, class Reader>
FormCheck<Record> check_form(std::string_view body, Reader reader) {
  const FormSplit split = split_form(body);
  if (!split.complete) return {FormAnswer::malformed, std::nullopt};
  // Keys are always strict here, so an unknown key other than "_method" makes the body
  // unprocessable, as does a bad value or a missing required field.
  FormRead<Record> read = reader(split.items, true);
  if (Record* record = std::get_if<Record>(&read)) {
    return {FormAnswer::accepted, std::move(*record)};
  }
  return {FormAnswer::unprocessable, std::nullopt};
}

void append_query_value(std::string& link, std::integral auto number) {
  append_decimal(link, number);
}

void append_query_value(std::string& link, const std::string& text) {
  append_url_encoded(link, text);
}

}  // namespace

FormRead<Job> job_from_form(std::span<const FormItem> items, bool strict) {
  return read_form<JOB_FIELDS, Job>(items, strict);
}

FormRead<Settings> settings_from_form(std::span<const FormItem> items, bool strict) {
  return read_form<SETTINGS_FIELDS, Settings>(items, strict);
}

FormCheck<Job> check_job_form(std::string_view body) {
  return check_form<Job>(body, job_from_form);
}

FormCheck<Settings> check_settings_form(std::string_view body) {
  return check_form<Settings>(body, settings_from_form);
}

std::optional<std::int64_t> read_signed(std::string_view raw) {
  return read_number<std::int64_t>(raw);
}

std::optional<std::uint64_t> read_unsigned(std::string_view raw) {
  return read_number<std::uint64_t>(raw);
}

std::vector<FormItem> query_items(std::string_view query) {
  return split_form(query).items;
}

std::optional<std::string> decode_form_value(std::string_view raw) {
  std::string text;
  text.reserve(raw.size());
  // Anything other than "+" or a "%" escape, including a "%" without two hex digits after it, is
  // copied as it is.
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (c == '+') {
      text += ' ';
    } else if (c == '%' && i + 2 < raw.size() && is_hex_digit(raw[i + 1]) &&
               is_hex_digit(raw[i + 2])) {
      // For "%2F" this gives 2 * 16 + 15 = 47, the byte "/", and i then skips the two digits.
      text += static_cast<char>(hex_value(raw[i + 1]) * 16 + hex_value(raw[i + 2]));
      i += 2;
    } else {
      text += c;
    }
  }
  // The check runs on the decoded bytes, so an escape like "%C3" without its following byte fails
  // here.
  if (!is_utf8(text)) return std::nullopt;
  return text;
}

void append_job_query(std::string& link, const Job& job) {
  bool first = true;
  // Fields go out in table order, separated by "&", with none before the first.
  for_each_field<JOB_FIELDS>([&](std::string_view name, auto member) {
    if (!first) link += '&';
    first = false;
    link += name;
    link += '=';
    append_query_value(link, job.*member);
  });
}

}  // namespace qor
