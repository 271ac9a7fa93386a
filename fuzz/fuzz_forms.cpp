// The form check's pieces on any body: no crash, and a body that reads gives a record that,
// written back as a form, reads to the same record.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "records/form.h"
#include "records/unicode.h"

namespace {

// Percent-encodes every byte except letters, digits and - . _ ~, high nibble first: a space
// becomes %20 and the bytes C3 A9 become %C3%A9, so no value can add & or = to the form.
std::string encode(std::string_view text) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out += c;
    } else {
      out += '%';
      out += HEX[byte >> 4];
      out += HEX[byte & 0xF];
    }
  }
  return out;
}

// Puts & only between pairs; keys are fixed names and go in unencoded.
void add(std::string& form, std::string_view key, std::string_view value) {
  if (!form.empty()) form += '&';
  form.append(key).append("=").append(value);
}

// Writes every job field; numbers need no encoding, as to_string gives only digits and a leading
// minus.
std::string job_form(const qor::Job& job) {
  std::string form;
  add(form, "jid", std::to_string(job.jid));
  add(form, "job", encode(job.job));
  add(form, "part", encode(job.part));
  add(form, "qty", std::to_string(job.qty));
  add(form, "start", encode(job.start));
  add(form, "stop", encode(job.stop));
  add(form, "checksum", encode(job.checksum));
  add(form, "chip", encode(job.chip));
  add(form, "vendor", encode(job.vendor));
  add(form, "part_type", encode(job.part_type));
  add(form, "date", encode(job.date));
  add(form, "lot", encode(job.lot));
  add(form, "user", encode(job.user));
  add(form, "machine", encode(job.machine));
  return form;
}

std::string settings_form(const qor::Settings& settings) {
  std::string form;
  add(form, "printer_host", encode(settings.printer_host));
  add(form, "printer_port", std::to_string(settings.printer_port));
  add(form, "laser_host", encode(settings.laser_host));
  add(form, "laser_port", std::to_string(settings.laser_port));
  // An absent machine writes no pair, leaving its absence for the read-back to reproduce.
  if (settings.machine) add(form, "machine", encode(*settings.machine));
  return form;
}

// Prints which property failed and aborts, so libFuzzer keeps the input as a crash.
void expect(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);

  const qor::FormCheck<qor::Job> job = qor::check_job_form(body);
  // A record comes with the accepted answer, and only with it.
  expect(job.record.has_value() == (job.answer == qor::FormAnswer::accepted), "job record");
  if (job.record) {
    // The record, written back as a form, must read to an equal record.
    const qor::FormCheck<qor::Job> again = qor::check_job_form(job_form(*job.record));
    expect(again.record == job.record, "job read back differs");
  }

  const qor::FormCheck<qor::Settings> settings = qor::check_settings_form(body);
  expect(settings.record.has_value() == (settings.answer == qor::FormAnswer::accepted),
         "settings record");
  if (settings.record) {
    const qor::FormCheck<qor::Settings> again =
        qor::check_settings_form(settings_form(*settings.record));
    expect(again.record == settings.record, "settings read back differs");
  }

  // The malformed answer depends only on the split, never on the reader.
  expect(
      (job.answer == qor::FormAnswer::malformed) == (settings.answer == qor::FormAnswer::malformed),
      "malformed differs between readers");

  // Every value that form decoding accepts must be valid UTF-8, whatever bytes the body held.
  for (const auto& [key, value] : qor::query_items(body)) {
    if (const auto text = qor::decode_form_value(value)) expect(qor::is_utf8(*text), "decoded");
  }
  // libFuzzer expects 0; other return values are reserved.
  return 0;
}
