// The query parameters of the job form and the home page, read raw as the links carry them.
#include <charconv>

#include "console/pages.h"
#include "records/form.h"

namespace qor::console {

namespace {

// from_chars takes no "+" and reads "-" into unsigned types as a failure, which is the rule.
template <class Number>
std::optional<Number> read_decimal(std::string_view raw) {
  const bool sign = raw.starts_with('+') || raw.starts_with('-');
  const std::string_view digits = sign ? raw.substr(1) : raw;
  if (digits.empty() || digits.front() < '0' || digits.front() > '9') return std::nullopt;
  const std::string_view text = raw.starts_with('+') ? digits : raw;
  Number number{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return number;
}

constexpr std::size_t JID_FIELD = 0;
constexpr std::size_t QTY_FIELD = 3;
// The texts by field number; the two numbers are read apart.
constexpr std::string Job::*JOB_TEXTS[JOB_FIELD_COUNT] = {
    nullptr,    &Job::job,    &Job::part,      nullptr,    &Job::start, &Job::stop, &Job::checksum,
    &Job::chip, &Job::vendor, &Job::part_type, &Job::date, &Job::lot,   &Job::user, &Job::machine};

}  // namespace

std::optional<std::int64_t> read_signed(std::string_view raw) {
  return read_decimal<std::int64_t>(raw);
}

std::optional<std::uint64_t> read_unsigned(std::string_view raw) {
  return read_decimal<std::uint64_t>(raw);
}

Result<Job> read_job_query(std::string_view query, const Job& defaults) {
  // The last item of a key wins, so values are read only once all items are seen.
  std::optional<FormItem> items[JOB_FIELD_COUNT];
  for (const FormItem& item : query_items(query)) {
    const std::size_t field = job_field_index(item.first);
    if (field < JOB_FIELD_COUNT) items[field] = item;
  }
  Job job = defaults;
  if (items[JID_FIELD]) job.jid = read_signed(items[JID_FIELD]->second).value_or(defaults.jid);
  if (items[QTY_FIELD]) job.qty = read_unsigned(items[QTY_FIELD]->second).value_or(defaults.qty);
  for (std::size_t field = 0; field < JOB_FIELD_COUNT; ++field) {
    if (!items[field] || JOB_TEXTS[field] == nullptr) continue;
    auto text = decode_form_value(items[field]->second);
    if (!text) return fail("the job form's " + std::string(items[field]->first) + " is not UTF-8");
    job.*JOB_TEXTS[field] = std::move(*text);
  }
  return job;
}

std::optional<std::int64_t> read_max(std::string_view query) {
  std::optional<std::int64_t> max;
  for (const auto& [key, raw] : query_items(query)) {
    if (key == "max") max = read_signed(raw);
  }
  return max;
}

}  // namespace qor::console
