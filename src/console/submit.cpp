// POST "/job": the submitted job's label is kept and printed, the job kept and stored.
#include "console/submit.h"

#include <concepts>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "console/html.h"
#include "console/http.h"
#include "console/label.h"
#include "console/printer.h"
#include "platform/platform.h"
#include "records/local_time.h"
#include "store/files.h"
#include "store/store.h"

namespace qor::console {
namespace {

namespace fs = std::filesystem;

// Far more submissions than one second can see.
constexpr int MAX_SUFFIX = 10'000;

// Claims the stamp's first free name by creating its label file, so two submissions of the same
// second never share a name. A name whose job file exists is passed over as well.
Result<std::string> claim_name(const fs::path& data, std::string_view stamp) {
  // Tries the stamp alone, then the stamp with "-1" up to "-9999": for a stamp S whose S and S-1
  // are taken, S-2 is returned.
  for (int suffix = 0; suffix < MAX_SUFFIX; ++suffix) {
    std::string name(stamp);
    if (suffix > 0) name += "-" + std::to_string(suffix);
    std::error_code ignored;
    // A failed check counts as no job file, since exists gives false with its error set.
    if (fs::exists(data / "json" / (name + ".json"), ignored)) continue;
    // The created empty label file is the claim itself; submit_job fills it later. A false result
    // means the name is taken, so the loop goes on.
    auto created = platform::create_new_file(data / "tesk" / (name + ".tesk"));
    if (!created) return created.error();
    if (*created) return name;
  }
  return fail("no free file name for the stamp " + std::string(stamp));
}

// Unlike write_file, this never overwrites: a file already at the path fails the write and leaves
// that file as it was.
Status write_new_file(const fs::path& path, std::string_view bytes) {
  auto created = platform::create_new_file(path);
  if (!created) return created.error();
  if (!*created) return fail(path.filename().string() + " exists already");
  return write_file(path, bytes);
}

constexpr std::string_view ROW_TAG =
    "<div align=\"right\" style=\"  margin-right:1em; margin-bottom: 6px; display: "
    "inline-block;width:100px;\">";

// Integral values are written as decimal digits, every other value escaped as text, so job fields
// cannot inject markup.
template <class Value>
void append_row(std::string& page, std::string_view label, const Value& value) {
  page += ROW_TAG;
  page += "<span>";
  page += label;
  page += "</span></div><i>";
  if constexpr (std::integral<Value>) {
    append_decimal(page, value);
  } else {
    append_escaped(page, value);
  }
  page += "</i><br>";
}

// The row id comes from the store's insert, so the heading names the stored job.
std::string answer_page(std::int64_t row_id, const Job& job) {
  std::string page;
  page.reserve(3072);
  page += "<h1>job: ";
  append_decimal(page, row_id);
  page += " - Printed!</h1>";
  append_row(page, "jid", job.jid);
  append_row(page, "Job", job.job);
  append_row(page, "Part", job.part);
  append_row(page, "Qty", job.qty);
  append_row(page, "Start", job.start);
  append_row(page, "Stop", job.stop);
  append_row(page, "Checksum", job.checksum);
  append_row(page, "Chip", job.chip);
  append_row(page, "Vendor", job.vendor);
  append_row(page, "Type", job.part_type);
  append_row(page, "Date", job.date);
  append_row(page, "Lot", job.lot);
  append_row(page, "User", job.user);
  append_row(page, "Machine", job.machine);
  page += "<p><a href=\"/\">Home</a></p>";
  return page;
}

}  // namespace

Result<std::string> file_stamp() {
  auto local = local_time_now();
  if (!local) return local.error();
  char text[32];
  // At most fifteen characters for four-digit years, well under the buffer, so snprintf never
  // truncates.
  std::snprintf(text, sizeof text, "%04d%02u%02u-%02u%02u%02u", local->year, local->month,
                local->day, local->hour, local->minute, local->second);
  return std::string(text);
}

// Order matters: the name is claimed, both files written, the label printed, and only then the job
// stored, so a failed print stores nothing.
Result<std::string> submit_job(std::string ip, Job job, std::string_view stamp) {
  const std::string label = job_label(job);

  auto data = data_dir();
  if (!data) return data.error();
  auto name = claim_name(*data, stamp);
  if (!name) return name.error();
  // Fills the empty label file that claim_name created under this name.
  QOR_TRY(write_file(*data / "tesk" / (*name + ".tesk"), label));

  data = data_dir();
  if (!data) return data.error();
  // A job file that appeared after the claim fails this step instead of being overwritten.
  QOR_TRY(write_new_file(*data / "json" / (*name + ".json"), job_to_json(job)));

  auto settings = current_settings();
  if (!settings) return settings.error();
  QOR_TRY(send_label(settings->settings.printer_host, settings->settings.printer_port, label));

  auto row_id = insert_job(ip, job);
  if (!row_id) return row_id.error();
  return answer_page(*row_id, job);
}

// The stamp is the current local time, taken once for both files.
Result<std::string> submit_job(std::string ip, Job job) {
  auto stamp = file_stamp();
  if (!stamp) return stamp.error();
  return submit_job(std::move(ip), std::move(job), *stamp);
}

Result<Response> job_post(const Request&, const ClientIp& client, Job job) {
  auto page = submit_job(client.ip, std::move(job));
  if (!page) return page.error();
  return html_page(std::move(*page));
}

}  // namespace qor::console
