// The record JSON against nlohmann::json doing the same work on the sample job, each pair in
// turns within one run: reading the text into a Job, and writing the text. Each ratio is how
// many times as fast the record JSON is.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "console/label.h"
#include "records/records.h"
#include "support.h"

namespace {

// Calls per timed sample: one call alone is too short for the clock.
constexpr int BATCH = 64;

qor::Job sample_job() {
  qor::Job job = qor::console::SAMPLE_JOB;
  job.machine = "localhost";
  return job;
}

// Made on first use: the sample job lives in another library, whose globals may not be set
// up yet while this file's are.
const std::string& sample_text() {
  static const std::string text = qor::job_to_json(sample_job());
  return text;
}

qor::Job nlohmann_read(const std::string& text) {
  auto value = nlohmann::json::parse(text);
  qor::Job job;
  job.jid = value.at("jid").get<std::int64_t>();
  job.job = value.at("job").get<std::string>();
  job.part = value.at("part").get<std::string>();
  job.qty = value.at("qty").get<std::uint64_t>();
  job.start = value.at("start").get<std::string>();
  job.stop = value.at("stop").get<std::string>();
  job.checksum = value.at("checksum").get<std::string>();
  job.chip = value.at("chip").get<std::string>();
  job.vendor = value.at("vendor").get<std::string>();
  job.part_type = value.at("part_type").get<std::string>();
  job.date = value.at("date").get<std::string>();
  job.lot = value.at("lot").get<std::string>();
  job.user = value.at("user").get<std::string>();
  job.machine = value.at("machine").get<std::string>();
  return job;
}

void BM_ReadNlohmannAgainstJobFromJson(benchmark::State& state) {
  const std::string& text = sample_text();
  if (nlohmann_read(text) != sample_job()) std::abort();
  qor::bench::paired(
      state, [&] { benchmark::DoNotOptimize(nlohmann_read(text)); },
      [&] {
        auto job = qor::job_from_json(text);
        benchmark::DoNotOptimize(job);
      },
      BATCH);
}

// The value is built once, outside the loop: only the writing is measured.
void BM_DumpNlohmannAgainstJobToJson(benchmark::State& state) {
  const qor::Job job = sample_job();
  const nlohmann::json value = nlohmann::json::parse(sample_text());
  if (value.size() != qor::JOB_FIELD_COUNT) std::abort();
  qor::bench::paired(
      state, [&] { benchmark::DoNotOptimize(value.dump()); },
      [&] { benchmark::DoNotOptimize(qor::job_to_json(job)); }, BATCH);
}

BENCHMARK(BM_ReadNlohmannAgainstJobFromJson)->Iterations(4000);
BENCHMARK(BM_DumpNlohmannAgainstJobToJson)->Iterations(4000);

}  // namespace

BENCHMARK_MAIN();
