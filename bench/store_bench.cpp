// The store against the same SQLite and folder work done bare, and a page of jobs at 1,000,000
// rows against 10. Prints each ratio with its bound; exits non-zero when one is over it.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "store/store.h"

namespace {

namespace fs = std::filesystem;

constexpr int OPEN_FLAGS =
    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;

qor::Job sample_job() {
  qor::Job job;
  job.jid = 4711;
  job.job = "WO-2024-0042";
  job.part = "P-100-200";
  job.qty = 5990;
  job.start = "2024-03-01 06:00:00";
  job.stop = "2024-03-01 07:30:00";
  job.checksum = "0x3FA2";
  job.chip = "CHIP-0815";
  job.vendor = "ACME";
  job.part_type = "MCU";
  job.date = "2024-03-01";
  job.machine = "line-7";
  return job;
}

// Each case gets a profile folder of its own, in memory where possible so that the disk's
// flushes do not drown what is measured.
fs::path profile_folder(const std::string& name) {
  std::error_code ec;
  fs::path base =
      fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm") : fs::temp_directory_path();
  return base / ("qor-store-bench-" + name);
}

void use_profile(const fs::path& folder) {
  ::setenv("HOME", folder.c_str(), 1);
}

void fresh_profile(const fs::path& folder) {
  fs::remove_all(folder);
  fs::create_directories(folder);
  use_profile(folder);
  if (!qor::create_tables().ok()) std::abort();
}

// --- the bare work: what the store must do, written out directly ---------------------------

fs::path bare_data_dir() {
  const fs::path dir = fs::path(std::getenv("HOME")) / "qor";
  fs::create_directories(dir);
  fs::create_directories(dir / "tesk");
  fs::create_directories(dir / "json");
  return dir;
}

sqlite3* bare_open() {
  const std::string path = (bare_data_dir() / "jobs.db").string();
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, OPEN_FLAGS, nullptr) != SQLITE_OK) std::abort();
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, 5000);
  return db;
}

sqlite3_stmt* bare_prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) std::abort();
  return stmt;
}

std::int64_t bare_insert_job(const std::string& ip, const std::string& json) {
  sqlite3* db = bare_open();
  sqlite3_stmt* insert = bare_prepare(db, "INSERT INTO jobs (ip, job) values (?, ?)");
  sqlite3_bind_text(insert, 1, ip.data(), static_cast<int>(ip.size()), SQLITE_STATIC);
  sqlite3_bind_text(insert, 2, json.data(), static_cast<int>(json.size()), SQLITE_STATIC);
  if (sqlite3_step(insert) != SQLITE_DONE) std::abort();
  sqlite3_finalize(insert);
  sqlite3_stmt* select = bare_prepare(db, "select last_insert_rowid();");
  if (sqlite3_step(select) != SQLITE_ROW) std::abort();
  const std::int64_t id = sqlite3_column_int64(select, 0);
  sqlite3_finalize(select);
  sqlite3_close(db);
  return id;
}

std::int64_t bare_max_settings_id() {
  sqlite3* db = bare_open();
  sqlite3_stmt* select = bare_prepare(db, "SELECT MAX(rowid) from settings;");
  if (sqlite3_step(select) != SQLITE_ROW) std::abort();
  const std::int64_t id = sqlite3_column_int64(select, 0);
  sqlite3_finalize(select);
  sqlite3_close(db);
  return id;
}

std::string bare_current_settings() {
  bare_max_settings_id();
  const std::int64_t id = bare_max_settings_id();
  sqlite3* db = bare_open();
  sqlite3_stmt* select = bare_prepare(db, "SELECT id, ip, settings  from settings where id = ?");
  sqlite3_bind_int64(select, 1, id);
  if (sqlite3_step(select) != SQLITE_ROW) std::abort();
  std::string ip = reinterpret_cast<const char*>(sqlite3_column_text(select, 1));
  std::string settings = reinterpret_cast<const char*>(sqlite3_column_text(select, 2));
  sqlite3_finalize(select);
  sqlite3_close(db);
  return ip + settings;
}

// --- the cases -----------------------------------------------------------------------------

void BM_InsertJob(benchmark::State& state) {
  fresh_profile(profile_folder("insert"));
  const qor::Job job = sample_job();
  for (auto _ : state) {
    auto id = qor::insert_job("127.0.0.1", job);
    if (!id.ok()) std::abort();
    benchmark::DoNotOptimize(*id);
  }
}

void BM_InsertJobBare(benchmark::State& state) {
  fresh_profile(profile_folder("insert-bare"));
  const std::string json = qor::job_to_json(sample_job());
  for (auto _ : state) benchmark::DoNotOptimize(bare_insert_job("127.0.0.1", json));
}

void BM_CurrentSettings(benchmark::State& state) {
  fresh_profile(profile_folder("settings"));
  for (auto _ : state) {
    auto current = qor::current_settings();
    if (!current.ok()) std::abort();
    benchmark::DoNotOptimize(current->settings.printer_port);
  }
}

void BM_CurrentSettingsBare(benchmark::State& state) {
  fresh_profile(profile_folder("settings-bare"));
  if (!qor::current_settings().ok()) std::abort();  // the defaults row
  for (auto _ : state) benchmark::DoNotOptimize(bare_current_settings());
}

// A jobs table of the given size, filled in one transaction.
fs::path jobs_profile(std::int64_t rows) {
  const fs::path folder = profile_folder("jobs-" + std::to_string(rows));
  fresh_profile(folder);
  const std::string json = qor::job_to_json(sample_job());
  sqlite3* db = bare_open();
  sqlite3_exec(db, "begin", nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = bare_prepare(db, "INSERT INTO jobs (ip, job) values ('127.0.0.1', ?)");
  for (std::int64_t n = 0; n < rows; ++n) {
    sqlite3_bind_text(insert, 1, json.data(), static_cast<int>(json.size()), SQLITE_STATIC);
    if (sqlite3_step(insert) != SQLITE_DONE) std::abort();
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  if (sqlite3_exec(db, "commit", nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
  sqlite3_close(db);
  return folder;
}

void page_of_jobs(benchmark::State& state, std::int64_t rows) {
  use_profile(jobs_profile(rows));
  for (auto _ : state) {
    auto page = qor::get_jobs(rows, 10);
    if (!page.ok() || page->size() != 10) std::abort();
    benchmark::DoNotOptimize(page->front().id);
  }
  fs::remove_all(profile_folder("jobs-" + std::to_string(rows)));
}

void BM_PageOf10Jobs(benchmark::State& state) {
  page_of_jobs(state, 10);
}
void BM_PageOf1000000Jobs(benchmark::State& state) {
  page_of_jobs(state, 1'000'000);
}

BENCHMARK(BM_InsertJob)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_InsertJobBare)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_CurrentSettings)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_CurrentSettingsBare)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_PageOf10Jobs)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_PageOf1000000Jobs)->Repetitions(5)->ReportAggregatesOnly(true);

// Keeps the median time of every case beside the usual console output.
class MedianReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.aggregate_name == "median")
        medians[run.run_name.function_name] = run.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> medians;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  MedianReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  for (const char* name : {"insert", "insert-bare", "settings", "settings-bare"}) {
    fs::remove_all(profile_folder(name));
  }

  struct Ratio {
    const char* what;
    const char* measured;
    const char* against;
    double bound;
  };
  const Ratio ratios[] = {
      {"insert_job / bare", "BM_InsertJob", "BM_InsertJobBare", 1.3},
      {"current_settings / bare", "BM_CurrentSettings", "BM_CurrentSettingsBare", 1.3},
      {"page at 1,000,000 rows / at 10", "BM_PageOf1000000Jobs", "BM_PageOf10Jobs", 1.2},
  };
  int status = 0;
  for (const auto& ratio : ratios) {
    auto measured = reporter.medians.find(ratio.measured);
    auto against = reporter.medians.find(ratio.against);
    if (measured == reporter.medians.end() || against == reporter.medians.end()) continue;
    const double value = measured->second / against->second;
    std::printf("%-32s %.3f (bound %.1f) %s\n", ratio.what, value, ratio.bound,
                value <= ratio.bound ? "ok" : "OVER");
    if (value > ratio.bound) status = 1;
  }
  return status;
}
