// Both record readers on any text: no crash, a refusal carries its place, and a text that
// reads gives a record whose JSON reads back to the same record and the same text.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "records/records.h"

namespace {

void expect(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

bool has_place(const std::string& message) {
  return message.find(" at line ") != std::string::npos &&
         message.find(" column ") != std::string::npos;
}

template <class Read, class Write>
void check(std::string_view text, Read read, Write write) {
  auto record = read(text);
  if (!record.ok()) {
    expect(has_place(record.message()), "message without its place");
    return;
  }
  const std::string written = write(*record);
  auto again = read(written);
  expect(again.ok(), "written record does not read");
  expect(*again == *record, "record read back differs");
  expect(write(*again) == written, "record written twice differs");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check(text, qor::job_from_json, qor::job_to_json);
  check(text, qor::settings_from_json, qor::settings_to_json);
  return 0;
}
