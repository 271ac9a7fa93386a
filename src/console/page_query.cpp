// The query parameters of the job form and the home page, read raw as the links carry them.
#include "console/pages.h"
#include "records/form.h"

namespace qor::console {

Result<Job> read_job_query(std::string_view query, const Job& defaults) {
  // The last item of a key wins, so values are read only once all items are seen.
  std::optional<FormItem> items[JOB_FIELD_COUNT];
  for (const FormItem& item : query_items(query)) {
    const std::size_t field = job_field_index(item.first);
    if (field < JOB_FIELD_COUNT) items[field] = item;
  }
  Job job = defaults;
  if (items[JOB_JID_FIELD])
    job.jid = read_signed(items[JOB_JID_FIELD]->second).value_or(defaults.jid);
  if (items[JOB_QTY_FIELD])
    job.qty = read_unsigned(items[JOB_QTY_FIELD]->second).value_or(defaults.qty);
  for (std::size_t field = 0; field < JOB_FIELD_COUNT; ++field) {
    if (!items[field] || JOB_TEXT_FIELDS[field] == nullptr) continue;
    auto text = decode_form_value(items[field]->second);
    if (!text) return fail("the job form's " + std::string(items[field]->first) + " is not UTF-8");
    job.*JOB_TEXT_FIELDS[field] = std::move(*text);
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
