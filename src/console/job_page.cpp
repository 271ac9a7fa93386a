// GET "/job": the job form, filled from the query.
#include "console/html.h"
#include "console/http.h"
#include "console/label.h"
#include "console/pages.h"

namespace qor::console {

std::string job_form_page(const Job& job) {
  std::string page;
  // Reserves once up front; longer values only make the string grow.
  page.reserve(3072);
  page += "<h1>Job</h1><form action=\"/job\" method=\"post\">";
  // The jid row is readonly, so the browser shows it and still posts it with the form but won't
  // let it be edited.
  append_form_row(page, "jid", "jid", job.jid, true);
  append_form_row(page, "Job", "job", job.job);
  append_form_row(page, "Part", "part", job.part);
  append_form_row(page, "Qty", "qty", job.qty);
  append_form_row(page, "Start", "start", job.start);
  append_form_row(page, "Stop", "stop", job.stop);
  // Chip before Checksum here, unlike the record order.
  append_form_row(page, "Chip", "chip", job.chip);
  append_form_row(page, "Checksum", "checksum", job.checksum);
  append_form_row(page, "Vendor", "vendor", job.vendor);
  append_form_row(page, "Type", "part_type", job.part_type);
  append_form_row(page, "Date", "date", job.date);
  append_form_row(page, "Lot", "lot", job.lot);
  append_form_row(page, "User", "user", job.user);
  append_form_row(page, "Machine", "machine", job.machine);
  page += "<input type=\"submit\" value=\"Print\"></form>";
  page += "<p><a href=\"/\">Home</a></p>";
  return page;
}

Result<Response> job_get(const Request& request) {
  // Parameters the query lacks, or that do not read, keep SAMPLE_JOB's values, so a bare GET /job
  // shows the sample job. A decoded text that is not UTF-8 makes the read fail, and QOR_TRY leaves
  // with that failure.
  auto job = read_job_query(request.query, SAMPLE_JOB);
  QOR_TRY(job);
  return html_page(job_form_page(*job));
}

}  // namespace qor::console
