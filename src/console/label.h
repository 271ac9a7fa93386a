// The job label: the printer command text of one job, and the sample job with its fixed label.
#pragma once

#include <string>
#include <string_view>

#include "records/records.h"

namespace qor::console {

// The job whose values the job form shows for missing parameters, and whose label TEST_LABEL is.
// Never destroyed: a console handler may still copy it while the process ends.
extern const Job& SAMPLE_JOB;
// The label of SAMPLE_JOB, kept as fixed text so the test print never depends on the builder.
extern const std::string_view TEST_LABEL;

std::string job_label(const Job& job);
// The data of the label's QR code: nine cleaned fields, each after its letter, joined by ";".
std::string qr_payload(const Job& job, std::string_view quantity_text);
// Keeps ASCII letters, digits and "-", and above U+007F letters and numbers; drops the rest.
std::string label_clean(std::string_view text);

}  // namespace qor::console
