/*
 * Sets up the benchmarks' profiles, fills a store in bulk and times two pieces of work side by
 * side. HOME is the state everything shares: fresh_profile and use_profile set it, and
 * create_tables, seed_jobs and each store call act on whichever folder it names at the time.
 * paired turns per-call times into medians and their ratio.
 */
#include "support.h"

#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "console/label.h"
#include "records/records.h"
#include "store/store.h"

namespace qor::bench {

namespace fs = std::filesystem;

fs::path profile_folder(const std::string& name) {
  std::error_code ec;
  // The error_code overload makes a failed check fall back to the temporary folder instead of
  // throwing; for name insert and pid 4321 the result is /dev/shm/qor-bench-insert-4321.
  const fs::path base =
      fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm") : fs::temp_directory_path();
  // Two runs at once (a developer's and CI's) must not seed or remove each other's stores.
  return base / ("qor-bench-" + name + "-" + std::to_string(::getpid()));
}

void use_profile(const fs::path& folder) {
  ::setenv("HOME", folder.c_str(), 1);
}

void fresh_profile(const fs::path& folder) {
  // Removing first drops whatever an earlier case of the same name left; HOME is set before
  // create_tables so the tables land in this folder.
  fs::remove_all(folder);
  fs::create_directories(folder);
  use_profile(folder);
  if (auto created = create_tables(); !created) {
    std::fprintf(stderr, "cannot create the tables: %s\n", created.message().c_str());
    std::exit(1);
  }
}

bool seed_jobs(std::int64_t rows) {
  auto path = db_path();
  if (!path) {
    std::fprintf(stderr, "no store: %s\n", path.message().c_str());
    return false;
  }
  sqlite3* db = nullptr;
  // Opened without CREATE, so the store must already exist; each later step runs only while ok
  // holds, yet finalize and close still run after a failure.
  bool ok = sqlite3_open_v2(path->c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK;
  sqlite3_stmt* insert = nullptr;
  ok = ok && sqlite3_exec(db, "begin", nullptr, nullptr, nullptr) == SQLITE_OK;
  ok = ok && sqlite3_prepare_v2(db, "INSERT INTO jobs (ip, job) values ('127.0.0.1', ?)", -1,
                                &insert, nullptr) == SQLITE_OK;
  Job job = console::SAMPLE_JOB;
  for (std::int64_t n = 0; ok && n < rows; ++n) {
    // Rows differ by jid alone: seeding 3 gives jids 0, 1 and 2. SQLITE_TRANSIENT makes SQLite
    // copy the text, as json ends with each turn.
    job.jid = n;
    const std::string json = job_to_json(job);
    sqlite3_bind_text(insert, 1, json.data(), static_cast<int>(json.size()), SQLITE_TRANSIENT);
    ok = sqlite3_step(insert) == SQLITE_DONE;
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  ok = ok && sqlite3_exec(db, "commit", nullptr, nullptr, nullptr) == SQLITE_OK;
  if (!ok) std::fprintf(stderr, "cannot seed %s: %s\n", path->c_str(), sqlite3_errmsg(db));
  sqlite3_close(db);
  return ok;
}

namespace {

using Clock = std::chrono::steady_clock;

// Takes its copy by value because nth_element reorders it; for an even count it picks the upper
// middle, so four times give the third smallest.
double median(std::vector<double> times) {
  std::nth_element(times.begin(), times.begin() + times.size() / 2, times.end());
  return times[times.size() / 2];
}

}  // namespace

void paired(benchmark::State& state, const std::function<void()>& measured,
            const std::function<void()>& against, int batch) {
  std::vector<double> measured_times;
  std::vector<double> against_times;
  auto timed = [batch](const std::function<void()>& work, std::vector<double>& times) {
    const auto start = Clock::now();
    for (int i = 0; i < batch; ++i) work();
    // The time per call: a batch of 64 taking 128000 ns records 2000 ns.
    times.push_back(std::chrono::duration<double, std::nano>(Clock::now() - start).count() / batch);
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
  // An empty vector has no middle, so a run with no iterations sets no counters.
  if (measured_times.empty()) return;
  state.counters["measured_ns"] = median(measured_times);
  state.counters["against_ns"] = median(against_times);
  state.counters["ratio"] = median(measured_times) / median(against_times);
}

}  // namespace qor::bench
