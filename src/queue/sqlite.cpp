#include "queue/sqlite.h"

#include <sys/stat.h>

#include "core/error.h"

namespace agent::queue {
namespace {

[[noreturn]] void throw_last(sqlite3* db) {
  throw SqliteError(sqlite3_errmsg(db), sqlite3_extended_errcode(db));
}

}  // namespace

Connection Connection::open(const std::filesystem::path& path, int busy_timeout_ms) {
  sqlite3* raw = nullptr;
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  Connection c;
  c.db_.reset(raw);
  if (rc != SQLITE_OK) {
    if (raw) throw_last(raw);
    throw SqliteError(sqlite3_errstr(rc), rc);
  }
  sqlite3_extended_result_codes(raw, 1);
  if (sqlite3_busy_timeout(raw, busy_timeout_ms) != SQLITE_OK) throw_last(raw);
  if (const char* name = sqlite3_db_filename(raw, "main"); name && *name)
    c.opened_file_ = file_identity(name);
  return c;
}

void Connection::exec(const std::string& sql) {
  char* err = nullptr;
  int rc = sqlite3_exec(db_.get(), sql.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    std::string message = err ? err : sqlite3_errmsg(db_.get());
    sqlite3_free(err);
    throw SqliteError(message, sqlite3_extended_errcode(db_.get()));
  }
}

Statement Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db_.get(), sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) throw_last(db_.get());
  return Statement(db_.get(), stmt);
}

std::int64_t Connection::changes() const { return sqlite3_changes64(db_.get()); }

std::string Connection::last_error_message() const { return sqlite3_errmsg(db_.get()); }

std::filesystem::path Connection::file_name() const {
  const char* name = sqlite3_db_filename(db_.get(), "main");
  return name ? name : "";
}

bool Connection::read_only() const { return sqlite3_db_readonly(db_.get(), "main") == 1; }

std::optional<FileIdentity> file_identity(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

Transaction::Transaction(Connection& connection) : connection_(connection) {
  connection_.exec("BEGIN");
}

Transaction::~Transaction() {
  if (open_) rollback();
}

void Transaction::commit() {
  open_ = false;
  try {
    connection_.exec("COMMIT");
  } catch (...) {
    // A refused COMMIT leaves the transaction open (SQLITE_BUSY) or already rolled back.
    rollback();
    throw;
  }
}

void Transaction::rollback() noexcept {
  open_ = false;
  sqlite3* db = connection_.handle();
  // SQLite may have rolled back on its own (a full disk, an I/O error).
  if (db && !sqlite3_get_autocommit(db)) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
}

void Statement::check(int rc) {
  if (rc != SQLITE_OK) throw_last(db_);
}

Statement& Statement::bind(int index, std::int64_t value) {
  check(sqlite3_bind_int64(stmt_.get(), index, value));
  return *this;
}
Statement& Statement::bind(int index, double value) {
  check(sqlite3_bind_double(stmt_.get(), index, value));
  return *this;
}
Statement& Statement::bind(int index, std::string_view value) {
  check(sqlite3_bind_text64(stmt_.get(), index, value.data(), value.size(), SQLITE_TRANSIENT,
                            SQLITE_UTF8));
  return *this;
}
Statement& Statement::bind(int index, const std::optional<std::string>& value) {
  return value ? bind(index, std::string_view(*value)) : bind(index, nullptr);
}
Statement& Statement::bind(int index, std::nullptr_t) {
  check(sqlite3_bind_null(stmt_.get(), index));
  return *this;
}

bool Statement::step() {
  int rc = sqlite3_step(stmt_.get());
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  SqliteError error(sqlite3_errmsg(db_), sqlite3_extended_errcode(db_));
  sqlite3_reset(stmt_.get());
  throw error;
}

std::int64_t Statement::run() {
  while (step()) {
  }
  return sqlite3_changes64(db_);
}

void Statement::reset() {
  sqlite3_reset(stmt_.get());
  sqlite3_clear_bindings(stmt_.get());
}

std::string Statement::column_text(int index) const {
  const unsigned char* text = sqlite3_column_text(stmt_.get(), index);
  int n = sqlite3_column_bytes(stmt_.get(), index);
  return text ? std::string(reinterpret_cast<const char*>(text), static_cast<size_t>(n))
              : std::string();
}

std::optional<std::string> Statement::column_optional_text(int index) const {
  if (is_null(index)) return std::nullopt;
  return column_text(index);
}

}  // namespace agent::queue
