/*
 * Keeps job and settings records as JSON texts in an SQLite file in the data folder. Every public
 * operation opens its own Connection through open_store, prepares Statements on it and closes both
 * when it returns. A Statement holds the connection's raw handle, so it is declared after its
 * Connection and destroyed first. Inserts read back their row id on the same connection,
 * current_settings stores default settings when the table is empty, and get_jobs reads jobs in
 * pages walking downward by id.
 */
#include "store/store.h"

#include <sqlite3.h>

#include <string>
#include <utility>

#include "platform/platform.h"
#include "store/files.h"

namespace qor {

// A heap object that is never deleted, so the reference stays valid for as long as the process
// runs.
const Settings& DEFAULT_SETTINGS = *new Settings{
    .printer_host = "192.168.1.50",
    .printer_port = 9100,
    .laser_host = "192.168.1.50",
    .laser_port = 4242,
    .machine = std::nullopt,
};

namespace {

// NOMUTEX leaves out the per-connection lock, which fits here because each connection lives inside
// one call of one thread.
constexpr int OPEN_FLAGS =
    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
// A locked database is retried for up to five seconds before a step fails with a busy error.
constexpr int BUSY_TIMEOUT_MS = 5000;

// The only error text callers get for a failed open; the details go to standard error.
constexpr std::string_view OPEN_FAILURE = "failure;";
constexpr std::string_view BAD_INSERTION = "bad insertion: ";
constexpr std::string_view BAD_SELECTION = "bad selection: ";
// Returned by step_to_row when a statement that must give a row gives none.
constexpr std::string_view NO_ROWS = "Query returned no rows";

// Kept exactly as existing databases were made; "if not exists" leaves them untouched.
constexpr const char* CREATE_JOBS =
    "create table if not exists 'jobs' (\n"
    "        'id' integer primary key,\n"
    "        'ip' text not null,\n"
    "        'job' text not null,\n"
    "        'ts' timestamp default (datetime('now', 'localtime'))\n"
    "    );";
// Created only if missing; the ts column is filled by SQLite with the local time of the insert.
constexpr const char* CREATE_SETTINGS =
    "create table if not exists 'settings' (\n"
    "        'id' integer primary key,\n"
    "        'ip' text not null,\n"
    "        'settings' text not null,\n"
    "        'ts' timestamp default (datetime('now', 'localtime'))\n"
    "    );";

// The two placeholders are bound by insert_row in order: the IP text, then the JSON text.
constexpr std::string_view INSERT_SETTINGS = "INSERT INTO settings (ip, settings) values (?, ?)";
// last_insert_rowid is kept per connection, which is why insert_row asks on the connection that
// inserted.
constexpr std::string_view LAST_INSERT_ROWID = "select last_insert_rowid();";
// Two blanks before "from", as it always was.
constexpr std::string_view GET_SETTINGS = "SELECT id, ip, settings  from settings where id = ?";
// The id column is an integer primary key, so rowid and id are the same value.
constexpr std::string_view MAX_SETTINGS_ID = "SELECT MAX(rowid) from settings;";
constexpr std::string_view INSERT_JOB = "INSERT INTO jobs (ip, job) values (?, ?)";
constexpr std::string_view MAX_JOB_ID = "SELECT MAX(rowid) from jobs;";
// Walks the primary key down from the start id, so a page costs the same at any table size.
constexpr std::string_view GET_JOBS =
    "SELECT id, ip, job, ts FROM jobs WHERE id <= ?1 ORDER BY id DESC LIMIT ?2";

// For example, the prefix "bad selection: " and the message "no such table" give "bad selection:
// no such table;".
std::string wrapped(std::string_view prefix, std::string_view message) {
  std::string text;
  text.reserve(prefix.size() + message.size() + 1);
  text.append(prefix).append(message).push_back(';');
  return text;
}

// One connection, opened with the store's fixed settings and closed when dropped.
class Connection {
 public:
  static Result<Connection> open(const std::filesystem::path& path);

  // Takes over the handle and leaves null behind, so only one destructor closes it; closing a null
  // handle does nothing in SQLite.
  Connection(Connection&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
  Connection& operator=(Connection&&) = delete;
  ~Connection() { sqlite3_close(db_); }

  sqlite3* handle() const { return db_; }
  // The text of the latest failing call on this connection, so it must be read before another call
  // replaces it.
  std::string message() const { return sqlite3_errmsg(db_); }

  // Runs the text as a batch of statements.
  Status execute(const char* sql) {
    if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) return fail(message());
    return {};
  }

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  sqlite3* db_;
};

// The result code, the extended code and the message, one per line.
std::string open_failure_dump(sqlite3* db, int code) {
  // A failed open may leave no handle, for example when memory runs out; the code and its generic
  // text then stand in for the extended code and message.
  const int extended = db != nullptr ? sqlite3_extended_errcode(db) : code;
  const char* message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(code);
  std::string dump = "SqliteFailure {\n";
  // An extended result code keeps its primary code in the low byte, which the mask extracts.
  dump += "    code: " + std::to_string(code & 0xFF) + " (" + sqlite3_errstr(code & 0xFF) + "),\n";
  dump += "    extended_code: " + std::to_string(extended) + ",\n";
  dump += "    message: \"" + std::string(message) + "\",\n";
  dump += "}";
  return dump;
}

// Once per process, before SQLite's first use. SQLite's memory statistics, which nothing here
// reads, take one process-wide lock on every allocation: with a connection per operation and
// several handlers at once, that lock would serialise the console.
bool configure_sqlite() {
  // SQLite accepts configuration only before initialisation, hence the order of these two calls.
  sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  return sqlite3_initialize() == SQLITE_OK;
}

Result<Connection> Connection::open(const std::filesystem::path& path) {
  // A function-local static runs configure_sqlite once, even when several threads open connections
  // at the same time.
  static const bool configured = configure_sqlite();
  static_cast<void>(configured);  // a failed initialisation shows as the open's failure
  auto name = platform::path_text(path);
  QOR_TRY(name);
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(name->c_str(), &db, OPEN_FLAGS, nullptr);
  if (rc != SQLITE_OK) {
    platform::print_err(open_failure_dump(db, rc));
    // SQLite may hand back a handle even when the open fails, and that handle must still be
    // closed.
    sqlite3_close(db);
    return fail(std::string(OPEN_FAILURE));
  }
  // Extended codes make the later messages and dumps more precise than the primary codes alone.
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, BUSY_TIMEOUT_MS);
  return Connection(db);
}

// One prepared statement, finalized when dropped. Parameters count from 1, columns from 0.
class Statement {
 public:
  static Result<Statement> prepare(const Connection& connection, std::string_view sql) {
    sqlite3_stmt* stmt = nullptr;
    // The length is passed, so the SQL text need not be NUL-terminated.
    if (sqlite3_prepare_v2(connection.handle(), sql.data(), static_cast<int>(sql.size()), &stmt,
                           nullptr) != SQLITE_OK) {
      return fail(connection.message());
    }
    return Statement(connection, stmt);
  }

  // Nulls the source's statement so it is finalized only once.
  Statement(Statement&& other) noexcept
      : db_(other.db_), stmt_(std::exchange(other.stmt_, nullptr)) {}
  Statement& operator=(Statement&&) = delete;
  ~Statement() { sqlite3_finalize(stmt_); }

  // The texts stay with the caller until the statement has run.
  Status bind(int index, std::string_view text) {
    return checked(
        sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_STATIC));
  }
  Status bind(int index, std::int64_t value) {
    return checked(sqlite3_bind_int64(stmt_, index, value));
  }

  // True while a row is there to read, false once the statement is done.
  Result<bool> step() {
    // Any code but ROW or DONE, such as busy after the timeout or a constraint failure, becomes a
    // failure carrying the connection's message.
    switch (sqlite3_step(stmt_)) {
      case SQLITE_ROW:
        return true;
      case SQLITE_DONE:
        return false;
      default:
        return fail(sqlite3_errmsg(db_));
    }
  }
  // Steps to the row that the statement must yield.
  Status step_to_row() {
    auto row = step();
    QOR_TRY(row);
    if (!*row) return fail(std::string(NO_ROWS));
    return {};
  }

  bool is_integer(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_INTEGER; }
  std::int64_t integer(int column) const { return sqlite3_column_int64(stmt_, column); }
  Result<std::int64_t> integer_column(int column) const {
    // The type is checked first because SQLite would otherwise convert a NULL or a text into an
    // integer without complaint.
    if (!is_integer(column)) return type_failure(column, "an integer");
    return integer(column);
  }
  Result<std::string> text_column(int column) const {
    if (sqlite3_column_type(stmt_, column) != SQLITE_TEXT) return type_failure(column, "a text");
    const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
    // The byte count is read after the text is fetched, so it measures that text, and bytes after
    // an embedded NUL are kept.
    return std::string(bytes, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
  }

 private:
  Statement(const Connection& connection, sqlite3_stmt* stmt)
      : db_(connection.handle()), stmt_(stmt) {}

  Status checked(int rc) const {
    if (rc != SQLITE_OK) return fail(sqlite3_errmsg(db_));
    return {};
  }
  Error type_failure(int column, std::string_view expected) const {
    // The index follows SQLite's type codes 1 to 5, from integer to null.
    static constexpr const char* TYPE_NAMES[] = {"", "integer", "real", "text", "blob", "null"};
    const int type = sqlite3_column_type(stmt_, column);
    std::string text = "invalid column type ";
    text += type >= 1 && type <= 5 ? TYPE_NAMES[type] : "unknown";
    text += " at index " + std::to_string(column) + " (" + sqlite3_column_name(stmt_, column) +
            "), expected " + std::string(expected);
    return Error{std::move(text)};
  }

  sqlite3* db_;
  sqlite3_stmt* stmt_;
};

Result<Connection> open_store() {
  auto path = db_path();
  QOR_TRY(path);
  return Connection::open(*path);
}

// The insert, then the new row id read on the same connection.
Result<std::int64_t> insert_row(std::string_view sql, std::string_view ip, std::string_view json) {
  // Opened only for this insert and closed when the function returns, after both statements are
  // finalized.
  auto db = open_store();
  QOR_TRY(db);
  auto insert = Statement::prepare(*db, sql);
  QOR_TRY(insert);
  // Groups the binds and the step so that any of their failures gets the same prefix.
  auto inserted = [&]() -> Status {
    QOR_TRY(insert->bind(1, ip));
    QOR_TRY(insert->bind(2, json));
    // An insert yields no row; step returns false here, and only a failure stops the chain.
    QOR_TRY(insert->step());
    return {};
  }();
  if (!inserted) return fail(wrapped(BAD_INSERTION, inserted.message()));

  // A separate statement on the same connection reads the id of the row just inserted.
  auto id = [&]() -> Result<std::int64_t> {
    auto select = Statement::prepare(*db, LAST_INSERT_ROWID);
    QOR_TRY(select);
    QOR_TRY(select->step_to_row());
    return select->integer_column(0);
  }();
  if (!id) return fail(wrapped(BAD_SELECTION, id.message()));
  return id;
}

Result<std::int64_t> max_id(std::string_view sql) {
  auto db = open_store();
  QOR_TRY(db);
  auto select = Statement::prepare(*db, sql);
  QOR_TRY(select);
  // An aggregate always yields exactly one row, even over an empty table.
  QOR_TRY(select->step_to_row());
  // MAX over an empty table is NULL.
  return select->is_integer(0) ? select->integer(0) : 0;
}

}  // namespace

Result<std::filesystem::path> db_path() {
  // data_dir creates the folders on every call, so the database file's folder exists before SQLite
  // opens it.
  auto dir = data_dir();
  QOR_TRY(dir);
  return *dir / "jobs.db";
}

// Both tables are created on one connection; if creating jobs fails, creating settings is not
// tried.
Status create_tables() {
  auto db = open_store();
  QOR_TRY(db);
  QOR_TRY(db->execute(CREATE_JOBS));
  return db->execute(CREATE_SETTINGS);
}

Result<std::int64_t> insert_settings(std::string_view ip, const Settings& settings) {
  return insert_row(INSERT_SETTINGS, ip, settings_to_json(settings));
}

Result<SettingsRow> get_settings(std::int64_t id) {
  auto db = open_store();
  QOR_TRY(db);
  auto select = Statement::prepare(*db, GET_SETTINGS);
  QOR_TRY(select);
  auto found = [&]() -> Status {
    QOR_TRY(select->bind(1, id));
    return select->step_to_row();
  }();
  if (!found) return fail(wrapped(BAD_INSERTION, found.message()));

  // Column 0, the id, is already known from the caller and is not read.
  auto ip = select->text_column(1);
  QOR_TRY(ip);
  auto json = select->text_column(2);
  QOR_TRY(json);
  auto settings = settings_from_json(*json);
  QOR_TRY(settings);
  return SettingsRow{std::move(*ip), std::move(*settings)};
}

Result<std::int64_t> max_settings_id() {
  return max_id(MAX_SETTINGS_ID);
}

Result<SettingsRow> current_settings() {
  auto newest = max_settings_id();
  QOR_TRY(newest);
  // Two callers may both find the table empty; both store the same defaults.
  if (*newest == 0) QOR_TRY(insert_settings("localhost", DEFAULT_SETTINGS));
  // Read again rather than using the insert's id, so the newest row wins even when another caller
  // inserted at the same time.
  newest = max_settings_id();
  QOR_TRY(newest);
  return get_settings(*newest);
}

Result<std::int64_t> insert_job(std::string_view ip, const Job& job) {
  return insert_row(INSERT_JOB, ip, job_to_json(job));
}

Result<std::int64_t> max_job_id() {
  return max_id(MAX_JOB_ID);
}

// For example, start_id 100 with limit 3 gives the jobs with ids 100, 99 and 98 that exist, newest
// first; a negative limit means no limit in SQLite.
Result<std::vector<JobRow>> get_jobs(std::int64_t start_id, std::int64_t limit) {
  auto db = open_store();
  QOR_TRY(db);
  auto select = Statement::prepare(*db, GET_JOBS);
  QOR_TRY(select);
  QOR_TRY(select->bind(1, start_id));
  QOR_TRY(select->bind(2, limit));

  std::vector<JobRow> rows;
  for (;;) {
    auto row = select->step();
    QOR_TRY(row);
    // Returns the rows gathered so far once the statement is done, which is an empty vector when
    // no id is at or below start_id.
    if (!*row) return rows;
    auto id = select->integer_column(0);
    QOR_TRY(id);
    auto ip = select->text_column(1);
    QOR_TRY(ip);
    auto json = select->text_column(2);
    QOR_TRY(json);
    auto ts = select->text_column(3);
    QOR_TRY(ts);
    // A row whose JSON cannot be read fails the whole page, and the rows already read are dropped.
    auto job = job_from_json(*json);
    QOR_TRY(job);
    rows.push_back(JobRow{*id, std::move(*ip), std::move(*job), std::move(*ts)});
  }
}

}  // namespace qor
