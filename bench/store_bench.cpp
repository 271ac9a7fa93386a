// The store against the same SQLite and folder work done bare, and a page of jobs at 1,000,000
// rows against 10. Prints each ratio with its bound; exits non-zero when one is over it.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "console/label.h"
#include "store/store.h"

namespace {

namespace fs = std::filesystem;

constexpr int OPEN_FLAGS =
    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;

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

using Clock = std::chrono::steady_clock;

double median(std::vector<double> times) {
  std::nth_element(times.begin(), times.begin() + times.size() / 2, times.end());
  return times[times.size() / 2];
}

// Runs the measured work and the work it is held against in turns, each timed alone, so that
// whatever else the machine does falls on both alike. Reports the ratio of their medians.
void paired(benchmark::State& state, const std::function<void()>& measured,
            const std::function<void()>& against) {
  std::vector<double> measured_times;
  std::vector<double> against_times;
  auto timed = [](const std::function<void()>& work, std::vector<double>& times) {
    const auto start = Clock::now();
    work();
    times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  };
  bool measured_first = true;
  for (auto _ : state) {
    if (measured_first) {
      timed(measured, measured_times);
      timed(against, against_times);
    } else {
      timed(against, against_times);
      timed(measured, measured_times);
    }
    measured_first = !measured_first;
  }
  state.counters["measured_us"] = median(measured_times);
  state.counters["against_us"] = median(against_times);
  state.counters["ratio"] = median(measured_times) / median(against_times);
}

void BM_InsertJobAgainstBare(benchmark::State& state) {
  const fs::path store = profile_folder("insert");
  const fs::path bare = profile_folder("insert-bare");
  fresh_profile(store);
  fresh_profile(bare);
  const std::string json = qor::job_to_json(qor::console::SAMPLE_JOB);
  paired(
      state,
      [&] {
        use_profile(store);
        auto id = qor::insert_job("127.0.0.1", qor::console::SAMPLE_JOB);
        if (!id.ok()) std::abort();
        benchmark::DoNotOptimize(*id);
      },
      [&] {
        use_profile(bare);
        benchmark::DoNotOptimize(bare_insert_job("127.0.0.1", json));
      });
  fs::remove_all(store);
  fs::remove_all(bare);
}

void BM_CurrentSettingsAgainstBare(benchmark::State& state) {
  const fs::path store = profile_folder("settings");
  const fs::path bare = profile_folder("settings-bare");
  fresh_profile(store);
  fresh_profile(bare);
  if (!qor::current_settings().ok()) std::abort();  // the defaults row for the bare reads
  paired(
      state,
      [&] {
        use_profile(store);
        auto current = qor::current_settings();
        if (!current.ok()) std::abort();
        benchmark::DoNotOptimize(current->settings.printer_port);
      },
      [&] {
        use_profile(bare);
        benchmark::DoNotOptimize(bare_current_settings());
      });
  fs::remove_all(store);
  fs::remove_all(bare);
}

// A jobs table of the given size, filled in one transaction.
fs::path jobs_profile(std::int64_t rows) {
  const fs::path folder = profile_folder("jobs-" + std::to_string(rows));
  fresh_profile(folder);
  const std::string json = qor::job_to_json(qor::console::SAMPLE_JOB);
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

// The newest page of the home page, with a million rows below it and with ten.
void BM_PageAtMillionAgainstTen(benchmark::State& state) {
  const fs::path million = jobs_profile(1'000'000);
  const fs::path ten = jobs_profile(10);
  auto page = [](const fs::path& folder, std::int64_t newest) {
    use_profile(folder);
    auto rows = qor::get_jobs(newest, 10);
    if (!rows.ok() || rows->size() != 10) std::abort();
    benchmark::DoNotOptimize(rows->front().id);
  };
  paired(
      state, [&] { page(million, 1'000'000); }, [&] { page(ten, 10); });
  fs::remove_all(million);
  fs::remove_all(ten);
}

BENCHMARK(BM_InsertJobAgainstBare)->Iterations(2000);
BENCHMARK(BM_CurrentSettingsAgainstBare)->Iterations(2000);
BENCHMARK(BM_PageAtMillionAgainstTen)->Iterations(4000);

// Keeps each case's ratio beside the usual console output.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (auto ratio = run.counters.find("ratio"); ratio != run.counters.end()) {
        ratios[run.run_name.function_name] = ratio->second;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> ratios;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  struct Bound {
    const char* what;
    const char* name;
    double bound;
  };
  const Bound bounds[] = {
      {"insert_job / bare", "BM_InsertJobAgainstBare", 1.3},
      {"current_settings / bare", "BM_CurrentSettingsAgainstBare", 1.3},
      {"page at 1,000,000 rows / at 10", "BM_PageAtMillionAgainstTen", 1.2},
  };
  int status = 0;
  for (const auto& bound : bounds) {
    auto ratio = reporter.ratios.find(bound.name);
    if (ratio == reporter.ratios.end()) continue;
    std::printf("%-32s %.3f (bound %.1f) %s\n", bound.what, ratio->second, bound.bound,
                ratio->second <= bound.bound ? "ok" : "OVER");
    if (ratio->second > bound.bound) status = 1;
  }
  return status;
}
