/*
 * Tests the SQLite-backed job and settings store. Each StoreTest gets a fresh temporary home, on
 * /dev/shm where that folder exists, with the tables already made. The tests call the store's
 * functions and check the results both through those functions and through RawDb, a separate
 * SQLite connection to the same file that reads rows, corrupts them or holds the write lock.
 * Failures are compared as exact message strings, and some tests also capture stderr to check what
 * the store prints. Store operations reach the database through the data folder's path, so a test
 * breaks that folder or file to force a failure.
 */
#include "store/store.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_home.h"

namespace qor {
namespace {

namespace fs = std::filesystem;

// Builds a job whose fields vary with n, e.g. n = 3 gives jid 1003, job "WO-3", qty 30 and chip
// `chip "3"`; the quotes in chip exercise JSON escaping, and lot and user stay empty strings. Page
// tests compare each row with numbered_job(row.id), which holds because insert_jobs puts job n at
// id n on an empty table.
Job numbered_job(int n) {
  Job job;
  job.jid = 1000 + n;
  job.job = "WO-" + std::to_string(n);
  job.part = "P-100";
  job.qty = static_cast<std::uint64_t>(n) * 10;
  job.start = "2024-03-01 06:00:00";
  job.stop = "2024-03-01 07:30:00";
  job.checksum = "0xBEEF";
  job.chip = "chip \"" + std::to_string(n) + "\"";
  job.vendor = "ACME";
  job.part_type = "MCU";
  job.date = "2024-03-01";
  job.lot = "";
  job.user = "";
  job.machine = "line-7";
  return job;
}

// Both hosts are loopback and the laser port is one above the printer port, so the port alone
// tells rows apart, e.g. 9003 gives 9003 and 9004.
Settings loopback_settings(std::uint16_t port) {
  return Settings{"127.0.0.1", port, "127.0.0.1", static_cast<std::uint16_t>(port + 1), "m1"};
}

// A connection of our own beside the store's, as another program would hold one.
class RawDb {
 public:
  // Failing to open is recorded as a test failure rather than thrown, so the test goes on with
  // whatever the handle allows.
  explicit RawDb(const fs::path& path) {
    EXPECT_EQ(sqlite3_open(path.string().c_str(), &db_), SQLITE_OK);
    // Its commit needs every other connection's shared lock gone; a store connection retrying
    // its insert holds one for a moment, which a slow machine makes long enough to meet.
    sqlite3_busy_timeout(db_, 5000);
  }
  RawDb(const RawDb&) = delete;
  RawDb& operator=(const RawDb&) = delete;
  ~RawDb() { sqlite3_close(db_); }

  // A failure is recorded with the statement and SQLite's message, and the test carries on.
  void exec(const std::string& sql) {
    char* message = nullptr;
    int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message);
    EXPECT_EQ(rc, SQLITE_OK) << sql << ": " << (message ? message : "");
    sqlite3_free(message);
  }
  // The first column of the first row as text, "NULL" for a null, "" without a row.
  std::string text(const std::string& sql) {
    sqlite3_stmt* stmt = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK) << sql;
    std::string value;
    // Only the first step is taken, so later rows are ignored; the statement is finalized whether
    // or not a row came back.
    if (sqlite3_step(stmt) == SQLITE_ROW) {
      const auto* bytes = sqlite3_column_text(stmt, 0);
      value = bytes ? reinterpret_cast<const char*>(bytes) : "NULL";
    }
    sqlite3_finalize(stmt);
    return value;
  }

 private:
  sqlite3* db_ = nullptr;
};

// Keeps the order get_jobs returned, so comparisons check order as well as membership.
std::vector<std::int64_t> ids_of(const std::vector<JobRow>& rows) {
  std::vector<std::int64_t> ids;
  for (const auto& row : rows) ids.push_back(row.id);
  return ids;
}

// Inclusive countdown, e.g. descending(25, 16) gives the ten ids 25 down to 16; from below to
// gives an empty list.
std::vector<std::int64_t> descending(std::int64_t from, std::int64_t to) {
  std::vector<std::int64_t> ids;
  for (std::int64_t id = from; id >= to; --id) ids.push_back(id);
  return ids;
}

// The search restarts one past each hit, so overlapping matches count, e.g. "aa" in "aaa" counts
// 2.
std::size_t count_of(const std::string& haystack, const std::string& needle) {
  std::size_t count = 0;
  for (auto at = haystack.find(needle); at != std::string::npos;
       at = haystack.find(needle, at + 1)) {
    ++count;
  }
  return count;
}

// Every commit waits for the disk; in memory the tests are about locking, not about disk speed.
fs::path scratch_folder() {
  // The error_code overload keeps a missing /dev/shm from throwing; the system temp folder is used
  // instead.
  std::error_code ec;
  return fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm") : fs::temp_directory_path();
}

// A fresh data folder with the tables made.
class StoreTest : public ::testing::Test {
 protected:
  // A failed create_tables stops the test here, before its body runs.
  void SetUp() override {
    auto made = create_tables();
    ASSERT_TRUE(made.ok()) << made.message();
  }

  // The path every test expects, compared against db_path() and opened by RawDb.
  fs::path db_file() const { return home_.path() / "qor" / "jobs.db"; }
  // Inserts jobs 1 to count in order; an ASSERT here returns only from this helper, not from the
  // calling test.
  void insert_jobs(int count) {
    for (int n = 1; n <= count; ++n) ASSERT_TRUE(insert_job("10.0.0.1", numbered_job(n)).ok());
  }

  // Members are built before SetUp runs, so the temporary home exists when create_tables is
  // called.
  testing::TempHome home_{scratch_folder()};
};

TEST_F(StoreTest, TheDatabaseLivesInTheDataFolder) {
  auto path = db_path();
  ASSERT_TRUE(path.ok()) << path.message();
  EXPECT_EQ(*path, db_file());
  EXPECT_TRUE(fs::is_regular_file(db_file()));
  EXPECT_TRUE(fs::is_directory(home_.path() / "qor" / "tesk"));
  EXPECT_TRUE(fs::is_directory(home_.path() / "qor" / "json"));
}

TEST_F(StoreTest, AFreshDatabaseHasNoRows) {
  auto jobs = max_job_id();
  ASSERT_TRUE(jobs.ok()) << jobs.message();
  EXPECT_EQ(*jobs, 0);
  auto settings = max_settings_id();
  ASSERT_TRUE(settings.ok()) << settings.message();
  EXPECT_EQ(*settings, 0);
  auto rows = get_jobs(0, 10);
  ASSERT_TRUE(rows.ok()) << rows.message();
  EXPECT_TRUE(rows->empty());
}

// A second create_tables must leave both the schema text and the existing row untouched.
TEST_F(StoreTest, TablesHaveTheirExactColumnsAndCreatingAgainChangesNothing) {
  insert_jobs(1);
  ASSERT_TRUE(create_tables().ok());
  RawDb raw(db_file());
  // SQLite keeps the statement's text from the table name on.
  EXPECT_EQ(raw.text("select sql from sqlite_master where name = 'jobs'"),
            "CREATE TABLE 'jobs' (\n"
            "        'id' integer primary key,\n"
            "        'ip' text not null,\n"
            "        'job' text not null,\n"
            "        'ts' timestamp default (datetime('now', 'localtime'))\n"
            "    )");
  EXPECT_EQ(raw.text("select sql from sqlite_master where name = 'settings'"),
            "CREATE TABLE 'settings' (\n"
            "        'id' integer primary key,\n"
            "        'ip' text not null,\n"
            "        'settings' text not null,\n"
            "        'ts' timestamp default (datetime('now', 'localtime'))\n"
            "    )");
  // The row inserted before the second create_tables survives it.
  EXPECT_EQ(raw.text("select count(*) from jobs"), "1");
}

TEST_F(StoreTest, DefaultSettingsAreALocalNetworkAddressWithTheStandardPorts) {
  EXPECT_EQ(DEFAULT_SETTINGS.printer_port, 9100);
  EXPECT_EQ(DEFAULT_SETTINGS.laser_port, 4242);
  EXPECT_EQ(DEFAULT_SETTINGS.printer_host, DEFAULT_SETTINGS.laser_host);
  EXPECT_FALSE(DEFAULT_SETTINGS.printer_host.empty());
  // rfind with position 0 is a starts-with check, so the default host must not begin with "127.".
  EXPECT_NE(DEFAULT_SETTINGS.printer_host.rfind("127.", 0), 0u);
  EXPECT_FALSE(DEFAULT_SETTINGS.machine.has_value());
}

TEST_F(StoreTest, FirstCurrentSettingsStoresTheDefaultsOnceAndLaterCallsStoreNothing) {
  auto first = current_settings();
  ASSERT_TRUE(first.ok()) << first.message();
  // The stored defaults carry "localhost" as their ip, not any caller's address.
  EXPECT_EQ(first->ip, "localhost");
  EXPECT_EQ(first->settings, DEFAULT_SETTINGS);
  RawDb raw(db_file());
  EXPECT_EQ(raw.text("select count(*) from settings"), "1");
  EXPECT_EQ(raw.text("select settings from settings where id = 1"),
            settings_to_json(DEFAULT_SETTINGS));
  // An absent machine is written as an explicit JSON null, as the last key.
  EXPECT_NE(raw.text("select settings from settings").find("\"machine\":null}"), std::string::npos);

  auto second = current_settings();
  ASSERT_TRUE(second.ok()) << second.message();
  EXPECT_EQ(second->ip, "localhost");
  EXPECT_EQ(second->settings, DEFAULT_SETTINGS);
  EXPECT_EQ(raw.text("select count(*) from settings"), "1");
}

TEST_F(StoreTest, CurrentSettingsAreTheNewestRow) {
  // Settings ids start at 1 and grow by one per insert.
  for (std::int64_t n = 1; n <= 3; ++n) {
    auto id = insert_settings("10.0.0." + std::to_string(n),
                              loopback_settings(static_cast<std::uint16_t>(9000 + n)));
    ASSERT_TRUE(id.ok()) << id.message();
    EXPECT_EQ(*id, n);
  }
  auto current = current_settings();
  ASSERT_TRUE(current.ok()) << current.message();
  EXPECT_EQ(current->ip, "10.0.0.3");
  EXPECT_EQ(current->settings, loopback_settings(9003));
  auto older = get_settings(2);
  ASSERT_TRUE(older.ok()) << older.message();
  EXPECT_EQ(older->ip, "10.0.0.2");
  EXPECT_EQ(older->settings, loopback_settings(9002));
  auto newest = max_settings_id();
  ASSERT_TRUE(newest.ok());
  EXPECT_EQ(*newest, 3);
}

// An empty machine must come back as "" and a reset one as nullopt; the JSON keeps "" and null
// apart.
TEST_F(StoreTest, SettingsKeepAbsentAndEmptyMachineApart) {
  Settings empty = loopback_settings(9100);
  empty.machine = "";
  Settings absent = loopback_settings(9100);
  absent.machine.reset();
  ASSERT_TRUE(insert_settings("a", empty).ok());
  ASSERT_TRUE(insert_settings("b", absent).ok());
  auto first = get_settings(1);
  auto second = get_settings(2);
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_EQ(first->settings.machine, std::optional<std::string>(""));
  EXPECT_EQ(second->settings.machine, std::nullopt);
}

TEST_F(StoreTest, GetSettingsOfAMissingIdFails) {
  auto missing = get_settings(7);
  ASSERT_FALSE(missing.ok());
  // The exact text, prefix and trailing semicolon included, is what callers see.
  EXPECT_EQ(missing.message(), "bad insertion: Query returned no rows;");
}

TEST_F(StoreTest, InsertJobGivesTheNextIdAndStampsTheLocalTime) {
  insert_jobs(3);
  RawDb raw(db_file());
  // SQLite's own local clock is read just before and after the insert; since "YYYY-MM-DD HH:MM:SS"
  // sorts as text in time order, the row's ts must lie between the two readings.
  const std::string before = raw.text("select datetime('now', 'localtime')");
  auto id = insert_job("192.0.2.9", numbered_job(4));
  const std::string after = raw.text("select datetime('now', 'localtime')");
  ASSERT_TRUE(id.ok()) << id.message();
  EXPECT_EQ(*id, 4);

  auto rows = get_jobs(4, 1);
  ASSERT_TRUE(rows.ok()) << rows.message();
  ASSERT_EQ(rows->size(), 1u);
  const JobRow& row = rows->front();
  EXPECT_EQ(row.id, 4);
  EXPECT_EQ(row.ip, "192.0.2.9");
  EXPECT_EQ(row.job, numbered_job(4));
  EXPECT_GE(row.ts, before);
  EXPECT_LE(row.ts, after);
  // Nineteen characters, the same format as the sample, so the stamp carries no fractional
  // seconds.
  EXPECT_EQ(row.ts.size(), std::string("2024-03-01 06:00:00").size());
  // The stored column holds exactly job_to_json's text.
  EXPECT_EQ(raw.text("select job from jobs where id = 4"), job_to_json(numbered_job(4)));
}

// One get_jobs(start, limit) call and the ids it must return, in order.
struct PageCase {
  std::int64_t start;
  std::int64_t limit;
  std::vector<std::int64_t> ids;
};

TEST_F(StoreTest, PagesRunDownFromTheStartId) {
  insert_jobs(25);
  // A page holds up to limit rows with id at most start, newest first: a start of 100 begins at
  // the newest row 25, and a start of 0 or below, or a limit of 0, gives nothing.
  const PageCase cases[] = {
      {25, 10, descending(25, 16)},
      {15, 10, descending(15, 6)},
      {5, 10, descending(5, 1)},
      {100, 3, {25, 24, 23}},
      {1, 10, {1}},
      {0, 10, {}},
      {-4, 10, {}},
      {25, 0, {}},
  };
  for (const auto& page : cases) {
    auto rows = get_jobs(page.start, page.limit);
    ASSERT_TRUE(rows.ok()) << rows.message();
    EXPECT_EQ(ids_of(*rows), page.ids) << "start " << page.start << ", limit " << page.limit;
    // Each returned row carries the job that was inserted at its id.
    for (const auto& row : *rows) EXPECT_EQ(row.job, numbered_job(static_cast<int>(row.id)));
  }
}

TEST_F(StoreTest, PagesSkipMissingIds) {
  insert_jobs(6);
  RawDb raw(db_file());
  // With ids 3 and 4 gone, a page of three from 6 walks past the gap and yields 6, 5, 2, so limit
  // counts rows, not ids.
  raw.exec("delete from jobs where id in (3, 4)");
  auto rows = get_jobs(6, 3);
  ASSERT_TRUE(rows.ok()) << rows.message();
  EXPECT_EQ(ids_of(*rows), (std::vector<std::int64_t>{6, 5, 2}));
}

// A row changed from outside that no longer reads.
struct CorruptRowCase {
  const char* what;
  const char* update;
  // The exact message expected, or empty when only "invalid column type" has to appear in it.
  std::string expected;
};

TEST_F(StoreTest, AStoredRowThatDoesNotReadFailsEveryPageThatReachesIt) {
  // The JSON is valid but lacks most job fields; the expected message comes from job_from_json
  // itself, so the test does not hard-code the parser's wording.
  const std::string bad_json = R"({"jid":1,"job":"x"})";
  const CorruptRowCase cases[] = {
      {"job text", "update jobs set job = '{\"jid\":1,\"job\":\"x\"}' where id = 2",
       job_from_json(bad_json).message()},
      {"null ts", "update jobs set ts = null where id = 2", ""},
      {"blob ip", "update jobs set ip = x'41' where id = 2", ""},
  };
  for (const auto& corrupt : cases) {
    SCOPED_TRACE(corrupt.what);
    RawDb raw(db_file());
    // Without AUTOINCREMENT, SQLite gives max(id) + 1, so after this delete the three new rows are
    // ids 1 to 3 again and row 2 exists to be corrupted.
    raw.exec("delete from jobs");
    insert_jobs(3);
    raw.exec(corrupt.update);
    // A page from 3 reaches row 2, and the whole call fails rather than skipping the bad row.
    auto failed = get_jobs(3, 10);
    ASSERT_FALSE(failed.ok());
    if (!corrupt.expected.empty()) {
      EXPECT_EQ(failed.message(), corrupt.expected);
    } else {
      EXPECT_NE(failed.message().find("invalid column type"), std::string::npos)
          << failed.message();
    }
    // A page starting at 1 never reads row 2, so it still succeeds with one row.
    auto before = get_jobs(1, 10);
    ASSERT_TRUE(before.ok()) << before.message();
    EXPECT_EQ(before->size(), 1u);
  }
}

TEST_F(StoreTest, ASettingsRowThatDoesNotReadFailsCurrentSettings) {
  ASSERT_TRUE(insert_settings("a", loopback_settings(9100)).ok());
  RawDb raw(db_file());
  raw.exec("update settings set settings = '[1]' where id = 1");
  auto current = current_settings();
  ASSERT_FALSE(current.ok());
  EXPECT_EQ(current.message(), settings_from_json("[1]").message());
  // A failed read does not make current_settings store the defaults again; there is still one row.
  EXPECT_EQ(raw.text("select count(*) from settings"), "1");
}

// Before the tables exist, every operation fails with SQLite's own message and prints nothing.
class StoreWithoutTablesTest : public ::testing::Test {
 protected:
  testing::TempHome home_{scratch_folder()};
};

TEST_F(StoreWithoutTablesTest, EveryOperationFailsWithNoSuchTable) {
  struct Case {
    const char* what;
    std::function<std::string()> run;
    const char* expected;
  };
  // Generic over the store's result types; an unexpected success turns into "ok" and shows as a
  // mismatch.
  auto message = [](const auto& result) { return result.ok() ? "ok" : result.message(); };
  const Case cases[] = {
      {"max_job_id", [&] { return message(max_job_id()); }, "no such table: jobs"},
      {"get_jobs", [&] { return message(get_jobs(10, 10)); }, "no such table: jobs"},
      {"insert_job", [&] { return message(insert_job("a", numbered_job(1))); },
       "no such table: jobs"},
      {"max_settings_id", [&] { return message(max_settings_id()); }, "no such table: settings"},
      {"get_settings", [&] { return message(get_settings(1)); }, "no such table: settings"},
      {"insert_settings", [&] { return message(insert_settings("a", DEFAULT_SETTINGS)); },
       "no such table: settings"},
      {"current_settings", [&] { return message(current_settings()); }, "no such table: settings"},
  };
  for (const auto& c : cases) {
    ::testing::internal::CaptureStderr();
    const std::string got = c.run();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << c.what;
    EXPECT_EQ(got, c.expected) << c.what;
  }
}

TEST_F(StoreWithoutTablesTest, ADatabaseThatCannotBeOpenedDumpsOncePerOperation) {
  // A folder where the database file should be.
  fs::create_directories(home_.path() / "qor" / "jobs.db");
  ::testing::internal::CaptureStderr();
  const std::vector<std::string> messages = {
      create_tables().message(),    max_job_id().message(),        get_jobs(1, 10).message(),
      current_settings().message(), insert_job("a", {}).message(), get_settings(1).message(),
  };
  const std::string errors = ::testing::internal::GetCapturedStderr();
  // Each operation reports only "failure;", while the details go to stderr as one dump per
  // operation.
  for (const auto& message : messages) EXPECT_EQ(message, "failure;");
  EXPECT_EQ(count_of(errors, "SqliteFailure {\n"), messages.size()) << errors;
  EXPECT_EQ(count_of(errors, "    code: 14 (unable to open database file),\n"), messages.size())
      << errors;
  EXPECT_EQ(count_of(errors, "    extended_code: "), messages.size());
  EXPECT_EQ(count_of(errors, "    message: \""), messages.size());
  // The dump output ends with a newline.
  EXPECT_EQ(errors.back(), '\n');
}

TEST_F(StoreWithoutTablesTest, AMissingDataFolderFailsWithItsErrorAndPrintsNothing) {
  // A plain file where the data folder belongs makes the folder step fail before SQLite is
  // reached.
  std::ofstream(home_.path() / "qor") << "a file where the data folder should be";
  ::testing::internal::CaptureStderr();
  auto made = create_tables();
  auto jobs = max_job_id();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_FALSE(made.ok());
  ASSERT_FALSE(jobs.ok());
  EXPECT_NE(made.message().find("(os error "), std::string::npos) << made.message();
  // max_job_id fails with the same OS error text as create_tables.
  EXPECT_EQ(jobs.message(), made.message());
}

// Eight writers at once hold the lock nearly all the time; on a slow machine one of them may
// wait past the busy timeout, and that insert then fails as any insert behind a lock does (the
// thread stops there).
TEST_F(StoreTest, ConcurrentInsertsEachGetTheirOwnRowId) {
  // Eight threads of 200 inserts each, so up to 1600 rows.
  constexpr int THREADS = 8;
  constexpr int PER_THREAD = 200;
  struct Stored {
    std::int64_t id;
    int job;
  };
  std::vector<std::vector<Stored>> stored(THREADS);
  std::vector<std::string> failures(THREADS);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < THREADS; ++t) {
      threads.emplace_back([t, &stored, &failures] {
        for (int i = 0; i < PER_THREAD; ++i) {
          const int job = t * PER_THREAD + i;
          auto id = insert_job("thread-" + std::to_string(t), numbered_job(job));
          if (!id.ok()) {
            // A thread records its first failure and stops inserting.
            failures[t] = id.message();
            return;
          }
          stored[t].push_back({*id, job});
        }
      });
    }
  }
  std::size_t inserted = 0;
  for (int t = 0; t < THREADS; ++t) {
    if (!failures[t].empty()) {
      // The only failure allowed is the lock error.
      EXPECT_EQ(failures[t], "bad insertion: database is locked;");
    }
    inserted += stored[t].size();
  }
  // At least one insert must have gone through for the checks below to mean anything.
  ASSERT_GT(inserted, 0u);

  std::set<std::int64_t> distinct;
  for (const auto& mine : stored) {
    for (const auto& row : mine) distinct.insert(row.id);
  }
  // No id was handed to two inserts.
  EXPECT_EQ(distinct.size(), inserted);
  // A failed insert leaves no row, so the ids run from 1 without a gap.
  auto newest = max_job_id();
  ASSERT_TRUE(newest.ok());
  EXPECT_EQ(*newest, static_cast<std::int64_t>(inserted));

  // Each id a thread was given is the row holding that thread's job.
  auto rows = get_jobs(*newest, *newest);
  ASSERT_TRUE(rows.ok()) << rows.message();
  ASSERT_EQ(rows->size(), inserted);
  for (int t = 0; t < THREADS; ++t) {
    for (const auto& mine : stored[t]) {
      ASSERT_GE(mine.id, 1);
      ASSERT_LE(mine.id, *newest);
      const JobRow& row = (*rows)[rows->size() - static_cast<std::size_t>(mine.id)];
      ASSERT_EQ(row.id, mine.id);
      EXPECT_EQ(row.ip, "thread-" + std::to_string(t));
      EXPECT_EQ(row.job, numbered_job(mine.job));
    }
  }
}

TEST_F(StoreTest, AnInsertWaitsForALockHeldAShortWhile) {
  RawDb holder(db_file());
  // begin immediate takes the write lock at once, and the uncommitted insert claims id 1.
  holder.exec("begin immediate");
  holder.exec("insert into jobs (ip, job) values ('other', '{}')");
  std::atomic<bool> released = false;
  std::jthread release([&] {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    // The flag is set before the commit, so an insert that returns before the flag is set did not
    // wait for the lock.
    released = true;
    holder.exec("commit");
  });
  auto id = insert_job("10.0.0.1", numbered_job(1));
  ASSERT_TRUE(id.ok()) << id.message();
  EXPECT_TRUE(released);
  // The holder's row committed first as id 1, so the store's row is 2.
  EXPECT_EQ(*id, 2);
}

TEST_F(StoreTest, AnInsertGivesUpAfterTheBusyTimeoutAndStoresNothing) {
  RawDb holder(db_file());
  // The lock is held for the whole insert_job call, so the insert can only give up after the
  // store's busy timeout.
  holder.exec("begin immediate");
  auto id = insert_job("10.0.0.1", numbered_job(1));
  holder.exec("rollback");
  ASSERT_FALSE(id.ok());
  EXPECT_EQ(id.message(), "bad insertion: database is locked;");
  auto newest = max_job_id();
  ASSERT_TRUE(newest.ok());
  // The holder rolled back and the failed insert left nothing, so the table is empty.
  EXPECT_EQ(*newest, 0);
}

}  // namespace
}  // namespace qor
