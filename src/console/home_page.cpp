// GET "/": the stored jobs, newest first, with the current settings; GET "/home.js" its script.
#include "console/build_time.h"
#include "console/html.h"
#include "console/http.h"
#include "console/pages.h"
#include "records/form.h"
#include "store/store.h"

namespace qor::console {

namespace {

// `link` is a buffer owned by the caller and reused for every row; it is only rebuilt here with
// assign.
void append_job_line(std::string& page, std::string& link, const JobRow& row) {
  const Job& job = row.job;
  page += "<p><b>";
  append_decimal(page, row.id);
  page += "</b>, <b>";
  append_escaped(page, row.ip);
  page += "</b>, <span>";
  append_decimal(page, job.jid);
  // Each call closes the span left open before and opens the next one, so fields come out as
  // "</span>, <span>value".
  const auto text = [&page](std::string_view value) {
    page += "</span>, <span>";
    append_escaped(page, value);
  };
  text(job.job);
  text(job.part);
  // Quantity is a number written without escaping, so its separator is written by hand rather than
  // through `text`.
  page += "</span>, <span>";
  append_decimal(page, job.qty);
  text(job.start);
  text(job.stop);
  // The line leaves out the checksum; the print link carries it.
  text(job.chip);
  text(job.vendor);
  text(job.part_type);
  text(job.date);
  text(job.lot);
  text(job.user);
  text(job.machine);
  text(row.ts);
  link.assign("job?");
  append_job_query(link, job);
  page += "</span>, <a href=\"";
  // The link goes inside a quoted href, so it passes through append_escaped like the displayed
  // texts.
  append_escaped(page, link);
  page += "\">print</a></p>";
}

}  // namespace

std::string home_page(std::string_view build_time, std::int64_t start_id,
                      const std::vector<JobRow>& jobs, const SettingsRow& settings) {
  const Settings& current = settings.settings;
  std::string page;
  // Only a size hint, 1024 bytes plus 768 per row; the string still grows past it when needed.
  page.reserve(1024 + 768 * jobs.size());
  page +=
      "<head><script type=\"text/javascript\" src=\"/home.js\"></script><title>Home</title>"
      "</head><div>built at: ";
  append_escaped(page, build_time);
  page += "</div><a href=\"/settings\">Settings</a> &gt; <span>";
  append_escaped(page, settings.ip);
  page += "</span>; Printer: <span>";
  append_escaped(page, current.printer_host);
  page += "</span>:<span>";
  append_decimal(page, current.printer_port);
  page += "</span>; Laser: <span>";
  append_escaped(page, current.laser_host);
  page += "</span>:<span>";
  append_decimal(page, current.laser_port);
  page += "</span>; <span>";
  // An unset machine is shown as "None".
  append_escaped(page, current.machine ? std::string_view(*current.machine) : "None");
  page +=
      "</span><br></br><a href=\"#test_print\" id=\"test_print\">Test Print</a><span> </span>"
      "<a href=\"#test_mark\" id=\"test_mark\">Test Mark</a><span> </span><span id=\"msg\">"
      "</span><hr></hr><h1>jobs</h1>";
  std::string link;
  for (const JobRow& row : jobs) append_job_line(page, link, row);
  page += "<a href=\"/job\">New</a>, <a href=\"/\">Home</a>";
  // The test looks at the start id alone, not at how many rows are shown or left.
  if (start_id > PAGE_SIZE) {
    page += ", <a href=\"/?max=";
    append_decimal(page, start_id - PAGE_SIZE);
    page += "\">next</a>";
  }
  return page;
}

Result<Response> home(const Request& request) {
  // When no max is read, the page starts at the newest job.
  const std::optional<std::int64_t> max = read_max(request.query);
  // Asked on every request, also when max is given, so that its failure always shows.
  auto newest = max_job_id();
  QOR_TRY(newest);
  const std::int64_t start_id = max.value_or(*newest);
  // Up to PAGE_SIZE rows, counted from start_id.
  auto jobs = get_jobs(start_id, PAGE_SIZE);
  QOR_TRY(jobs);
  auto settings = current_settings();
  QOR_TRY(settings);
  // Each of the three store reads must succeed before anything is written; the first failure is
  // returned as is.
  return html_page(home_page(BUILD_TIME, start_id, *jobs, *settings));
}

// Every ready-state change shows "Wait" first; only the done state shows the outcome.
const std::string_view HOME_JS = R"js("use strict";
window.addEventListener("load", function () {
  function onClick(id, consoleText, path, title) {
    document.getElementById(id).addEventListener("click", function () {
      console.log(consoleText);
      var request = new XMLHttpRequest();
      request.onreadystatechange = function () {
        var msg = document.getElementById("msg");
        msg.innerHTML = "Wait";
        msg.style.color = "black";
        if (request.readyState === 4) {
          var pass = request.status === 200;
          msg.innerHTML = title + (pass ? " Pass" : " Fail");
          msg.style.color = pass ? "green" : "red";
        }
      };
      request.open("GET", path, true);
      request.send();
    });
  }
  onClick("test_print", "print", "/test_print", "Test Print");
  onClick("test_mark", "mark", "/test_mark", "Test Mark");
});
)js";

// The request is not looked at; the response carries only the content type and the fixed script
// text.
Result<Response> home_js(const Request&) {
  Response response;
  response.content_type = "application/javascript";
  response.body = HOME_JS;
  return response;
}

}  // namespace qor::console
