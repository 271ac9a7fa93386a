#include "records/form.h"

#include <algorithm>
#include <array>
#include <bitset>
#include <charconv>
#include <type_traits>

#include "records/unicode.h"

namespace qor {
namespace {

constexpr std::array<std::string_view, JOB_FIELD_COUNT> JOB_KEYS = {
    "jid",  "job",    "part",      "qty",  "start", "stop", "checksum",
    "chip", "vendor", "part_type", "date", "lot",   "user", "machine"};
constexpr std::array<std::string_view, SETTINGS_FIELD_COUNT> SETTINGS_KEYS = {
    "printer_host", "printer_port", "laser_host", "laser_port", "machine"};
constexpr std::size_t PRINTER_HOST = 0;
constexpr std::size_t PRINTER_PORT = 1;
constexpr std::size_t LASER_HOST = 2;
constexpr std::size_t LASER_PORT = 3;
constexpr std::size_t MACHINE = 4;

// A body split into items; complete is false when a value held a further "=".
struct FormSplit {
  std::vector<FormItem> items;
  bool complete = true;
};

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
      const std::size_t value_end = std::min(body.find('&', value_start), body.size());
      value = body.substr(value_start, value_end - value_start);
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

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

template <class T>
std::optional<T> read_number(std::string_view raw) {
  std::string_view digits = raw;
  if (!digits.empty() && (digits[0] == '+' || (std::is_signed_v<T> && digits[0] == '-'))) {
    digits.remove_prefix(1);
  }
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), is_digit)) return std::nullopt;
  // The "-" goes to from_chars with the digits, so the most negative value reads too.
  const char* first = raw[0] == '-' ? raw.data() : digits.data();
  const char* last = raw.data() + raw.size();
  T value{};
  const auto [end, error] = std::from_chars(first, last, value);
  if (error != std::errc{} || end != last) return std::nullopt;
  return value;
}

template <class T>
bool read_number(std::string_view raw, T& out) {
  const std::optional<T> value = read_number<T>(raw);
  if (value) out = *value;
  return value.has_value();
}

bool read_text(std::string_view raw, std::string& out) {
  std::optional<std::string> text = decode_form_value(raw);
  if (!text) return false;
  out = std::move(*text);
  return true;
}

template <std::size_t N>
std::size_t key_index(const std::array<std::string_view, N>& keys, std::string_view key) {
  return static_cast<std::size_t>(std::find(keys.begin(), keys.end(), key) - keys.begin());
}

FormError item_error(FormFault fault, const FormItem& item) {
  return {fault, std::string(item.first), std::string(item.second)};
}

// An item whose key names no field: skipped, unless strict refuses it.
bool refuses_key(const FormItem& item, bool strict) {
  return strict && item.first != "_method";
}

template <class Record, class Reader>
FormCheck<Record> check_form(std::string_view body, Reader reader) {
  const FormSplit split = split_form(body);
  if (!split.complete) return {FormAnswer::malformed, std::nullopt};
  FormRead<Record> read = reader(split.items, true);
  if (Record* record = std::get_if<Record>(&read)) {
    return {FormAnswer::accepted, std::move(*record)};
  }
  return {FormAnswer::unprocessable, std::nullopt};
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

FormRead<Job> job_from_form(std::span<const FormItem> items, bool strict) {
  Job job;
  std::bitset<JOB_FIELD_COUNT> read;
  for (const FormItem& item : items) {
    const std::size_t index = key_index(JOB_KEYS, item.first);
    if (index == JOB_FIELD_COUNT) {
      if (refuses_key(item, strict)) return item_error(FormFault::unexpected_key, item);
      continue;
    }
    const bool valid = index == JOB_JID_FIELD ? read_number(item.second, job.jid)
                       : index == JOB_QTY_FIELD
                           ? read_number(item.second, job.qty)
                           : read_text(item.second, job.*JOB_TEXT_FIELDS[index]);
    if (!valid) return item_error(FormFault::bad_value, item);
    read.set(index);
  }
  for (std::size_t index = 0; index < JOB_FIELD_COUNT; ++index) {
    if (!read[index]) return FormError{FormFault::missing_field, std::string(JOB_KEYS[index]), {}};
  }
  return job;
}

FormRead<Settings> settings_from_form(std::span<const FormItem> items, bool strict) {
  Settings settings;
  std::bitset<SETTINGS_FIELD_COUNT> read;
  for (const FormItem& item : items) {
    const std::size_t index = key_index(SETTINGS_KEYS, item.first);
    bool valid = true;
    switch (index) {
      case PRINTER_HOST:
        valid = read_text(item.second, settings.printer_host);
        break;
      case PRINTER_PORT:
        valid = read_number(item.second, settings.printer_port);
        break;
      case LASER_HOST:
        valid = read_text(item.second, settings.laser_host);
        break;
      case LASER_PORT:
        valid = read_number(item.second, settings.laser_port);
        break;
      case MACHINE:
        // A machine that does not decode is no fault: it leaves the machine absent.
        settings.machine = decode_form_value(item.second);
        continue;
      default:
        if (refuses_key(item, strict)) return item_error(FormFault::unexpected_key, item);
        continue;
    }
    if (!valid) return item_error(FormFault::bad_value, item);
    read.set(index);
  }
  for (std::size_t index = 0; index < MACHINE; ++index) {
    if (!read[index]) {
      return FormError{FormFault::missing_field, std::string(SETTINGS_KEYS[index]), {}};
    }
  }
  return settings;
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
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (c == '+') {
      text += ' ';
    } else if (c == '%' && i + 2 < raw.size() && hex_digit(raw[i + 1]) >= 0 &&
               hex_digit(raw[i + 2]) >= 0) {
      text += static_cast<char>(hex_digit(raw[i + 1]) * 16 + hex_digit(raw[i + 2]));
      i += 2;
    } else {
      text += c;
    }
  }
  if (!is_utf8(text)) return std::nullopt;
  return text;
}

bool is_utf8(std::string_view bytes) {
  for (std::size_t pos = 0; pos < bytes.size();) {
    const std::size_t length = next_utf8(bytes, pos).length;
    if (length == 0) return false;
    pos += length;
  }
  return true;
}

}  // namespace qor
