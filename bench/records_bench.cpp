// The record JSON against nlohmann::json doing the same work on the sample job: reading the
// text into a Job, and writing the text.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "console/label.h"
#include "records/records.h"

namespace {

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

void job_from_json(benchmark::State& state) {
  const std::string& text = sample_text();
  for (auto _ : state) {
    auto job = qor::job_from_json(text);
    benchmark::DoNotOptimize(job);
  }
  state.SetBytesProcessed(state.iterations() * text.size());
}
BENCHMARK(job_from_json);

void nlohmann_parse_and_read(benchmark::State& state) {
  const std::string& text = sample_text();
  for (auto _ : state) {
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
    benchmark::DoNotOptimize(job);
  }
  state.SetBytesProcessed(state.iterations() * text.size());
}
BENCHMARK(nlohmann_parse_and_read);

void job_to_json(benchmark::State& state) {
  const std::string& text = sample_text();
  const qor::Job job = sample_job();
  for (auto _ : state) {
    auto text = qor::job_to_json(job);
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(state.iterations() * text.size());
}
BENCHMARK(job_to_json);

// The value is built once, outside the loop: only the writing is measured.
void nlohmann_dump(benchmark::State& state) {
  const std::string& text = sample_text();
  const nlohmann::json value = nlohmann::json::parse(text);
  for (auto _ : state) {
    auto text = value.dump();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(state.iterations() * text.size());
}
BENCHMARK(nlohmann_dump);

}  // namespace

BENCHMARK_MAIN();
