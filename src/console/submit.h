// A submitted job: its label kept and printed, the job kept and stored, the answer page.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "console/http.h"
#include "records/records.h"

namespace qor::console {

// The local time as "%Y%m%d-%H%M%S", which names the two files of a submission.
Result<std::string> file_stamp();

// Writes the label file and the job file under the stamp (a later pair of the same stamp gets
// "-1", "-2", ... after it), prints the label at the current settings' printer, stores the job
// and gives the answer page. A failed step ends the submission; files written stay.
Result<std::string> submit_job(std::string ip, Job job, std::string_view stamp);
Result<std::string> submit_job(std::string ip, Job job);

// POST "/job": the submission of the checked form's job.
Result<Response> job_post(const Request& request, const ClientIp& client, Job job);

}  // namespace qor::console
