// The record JSON against nlohmann::json doing the same work on the sample job: reading the
// text into a Job, and writing the text.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "records/records.h"

namespace {

qor::Job sample_job() {
  qor::Job job;
  job.jid = 0;
  job.job = "WO119B0849";
  job.part = "A502000699-1";
  job.qty = 5990;
  job.start = "2019-11-30 13:10:00";
  job.stop = "2019-11-30 19:48:16";
  job.checksum = "7AF";
  job.chip = "L036A";
  job.vendor = "VORNETA";
  job.part_type = "K7720QMB";
  job.date = "19/11/30";
  job.lot = "1927693LBCA";
  job.user = "SZ123456";
  job.machine = "localhost";
  return job;
}

const std::string SAMPLE_TEXT = qor::job_to_json(sample_job());

void job_from_json(benchmark::State& state) {
  for (auto _ : state) {
    auto job = qor::job_from_json(SAMPLE_TEXT);
    benchmark::DoNotOptimize(job);
  }
  state.SetBytesProcessed(state.iterations() * SAMPLE_TEXT.size());
}
BENCHMARK(job_from_json);

void nlohmann_parse_and_read(benchmark::State& state) {
  for (auto _ : state) {
    auto value = nlohmann::json::parse(SAMPLE_TEXT);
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
  state.SetBytesProcessed(state.iterations() * SAMPLE_TEXT.size());
}
BENCHMARK(nlohmann_parse_and_read);

void job_to_json(benchmark::State& state) {
  const qor::Job job = sample_job();
  for (auto _ : state) {
    auto text = qor::job_to_json(job);
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(state.iterations() * SAMPLE_TEXT.size());
}
BENCHMARK(job_to_json);

// The value is built once, outside the loop: only the writing is measured.
void nlohmann_dump(benchmark::State& state) {
  const nlohmann::json value = nlohmann::json::parse(SAMPLE_TEXT);
  for (auto _ : state) {
    auto text = value.dump();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(state.iterations() * SAMPLE_TEXT.size());
}
BENCHMARK(nlohmann_dump);

}  // namespace

BENCHMARK_MAIN();
