// The store against the same SQLite and folder work done bare, in turns within one run.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "console/label.h"
#include "store/store.h"
#include "support.h"

namespace {

namespace fs = std::filesystem;
using qor::bench::fresh_profile;
using qor::bench::paired;
using qor::bench::profile_folder;
using qor::bench::use_profile;

// Opens read-write and creates the file when it is absent; URI allows URI file names, and NOMUTEX
// opens the connection without SQLite's per-connection mutex.
constexpr int OPEN_FLAGS =
    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;

// --- the bare work: what the store must do, written out directly ---------------------------

fs::path bare_data_dir() {
  // Made afresh on every call under whichever folder HOME names at that moment, so use_profile
  // must come first.
  const fs::path dir = fs::path(std::getenv("HOME")) / "qor";
  fs::create_directories(dir);
  fs::create_directories(dir / "tesk");
  fs::create_directories(dir / "json");
  return dir;
}

// Opens a new connection on each call, as each bare function opens and closes one per operation;
// any failure aborts, so no sample times a failed open, and a locked database is waited on for up
// to 5000 ms instead of failing at once.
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
  // SQLITE_STATIC lets SQLite use the caller's bytes without copying, which holds because ip and
  // json outlive the step below.
  sqlite3_bind_text(insert, 1, ip.data(), static_cast<int>(ip.size()), SQLITE_STATIC);
  sqlite3_bind_text(insert, 2, json.data(), static_cast<int>(json.size()), SQLITE_STATIC);
  if (sqlite3_step(insert) != SQLITE_DONE) std::abort();
  sqlite3_finalize(insert);
  // last_insert_rowid is kept per connection, so it must be read on this same connection, before
  // close, to give the row just inserted.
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

// Joins the ip and settings columns of the row whose id equals MAX(rowid); on an empty settings
// table MAX gives NULL, read as 0, no row matches and the step aborts.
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

void BM_InsertJobAgainstBare(benchmark::State& state) {
  const fs::path store = profile_folder("insert");
  const fs::path bare = profile_folder("insert-bare");
  fresh_profile(store);
  fresh_profile(bare);
  // Written once, outside the timing, so the bare side times only its SQLite and folder work.
  const std::string json = qor::job_to_json(qor::console::SAMPLE_JOB);
  paired(
      state,
      [&] {
        // Each turn points HOME at its own folder first, since paired alternates the two sides and
        // the other side left HOME at its folder.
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
  // HOME still names the bare folder, set last by fresh_profile, so this call acts on the bare
  // store.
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

// A fixed 2000 iterations give each side 2000 samples, 1000 run first and 1000 run second, as
// paired swaps the order on each iteration.
BENCHMARK(BM_InsertJobAgainstBare)->Iterations(2000);
BENCHMARK(BM_CurrentSettingsAgainstBare)->Iterations(2000);

}  // namespace

BENCHMARK_MAIN();
