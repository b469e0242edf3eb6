// A thin RAII layer over the SQLite C API. Errors are thrown as SqliteError (an agent::Error)
// carrying SQLite's own message and extended result code. A Connection is used by one thread at
// a time (the LocalBuffer lock).
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace agent::queue {

class SqliteError : public Error {
 public:
  SqliteError(const std::string& message, int code) : Error(message), code_(code) {}
  // The extended result code; `code() & 0xff` is the primary one.
  int code() const { return code_; }

 private:
  int code_;
};

class Statement;

// Which file a path named when it was looked at: a removed or replaced file shows as another.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool operator==(const FileIdentity&) const = default;
};

class Connection {
 public:
  // Read-write, created when missing, URI names, no per-connection mutex, extended result
  // codes, the given busy timeout. Throws Error(sqlite message) on failure.
  static Connection open(const std::filesystem::path& path, int busy_timeout_ms);

  Connection() = default;
  sqlite3* handle() const { return db_.get(); }
  explicit operator bool() const { return db_ != nullptr; }

  // Runs one or more statements without parameters; throws on the first failing one.
  void exec(const std::string& sql);
  Statement prepare(std::string_view sql);
  std::int64_t changes() const;
  std::string last_error_message() const;
  // The file name of the main database ("" for an in-memory one).
  std::filesystem::path file_name() const;
  // True when SQLite opened the main database read-only (it falls back to that silently when
  // the file cannot be opened for writing).
  bool read_only() const;
  // The file the connection opened, as its path named it just after the open; nothing for an
  // in-memory database or a path that named no file then.
  const std::optional<FileIdentity>& opened_file() const { return opened_file_; }

 private:
  struct Closer {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
  };
  std::unique_ptr<sqlite3, Closer> db_;
  std::optional<FileIdentity> opened_file_;
};

// The identity of the file a path names now, or nothing when it names none.
std::optional<FileIdentity> file_identity(const std::filesystem::path& path);

class Statement {
 public:
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}

  Statement& bind(int index, std::int64_t value);
  Statement& bind(int index, double value);
  Statement& bind(int index, std::string_view value);
  Statement& bind(int index, const std::optional<std::string>& value);
  Statement& bind(int index, std::nullptr_t);
  Statement& bind(int index, const char* value) { return bind(index, std::string_view(value)); }
  Statement& bind(int index, const std::string& value) {
    return bind(index, std::string_view(value));
  }
  Statement& bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
  Statement& bind(int index, bool value) { return bind(index, static_cast<std::int64_t>(value)); }

  // True when a row is ready; false when done. Throws on error.
  bool step();
  // Runs the statement to completion; returns the number of rows changed.
  std::int64_t run();
  void reset();

  int column_type(int index) const { return sqlite3_column_type(stmt_.get(), index); }
  bool is_null(int index) const { return column_type(index) == SQLITE_NULL; }
  std::int64_t column_int64(int index) const { return sqlite3_column_int64(stmt_.get(), index); }
  double column_double(int index) const { return sqlite3_column_double(stmt_.get(), index); }
  std::string column_text(int index) const;
  std::optional<std::string> column_optional_text(int index) const;
  sqlite3_stmt* handle() const { return stmt_.get(); }

 private:
  struct Finalizer {
    void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
  };
  void check(int rc);
  sqlite3* db_;
  std::unique_ptr<sqlite3_stmt, Finalizer> stmt_;
};

// BEGIN on construction; ends in COMMIT only through commit(), otherwise in ROLLBACK, so no
// failure (a COMMIT refused with SQLITE_BUSY, a full disk, an exception part way) ever leaves
// the connection inside an open transaction.
class Transaction {
 public:
  explicit Transaction(Connection& connection);
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  // Throws when COMMIT fails, after rolling back: the changes are then gone.
  void commit();

 private:
  void rollback() noexcept;
  Connection& connection_;
  bool open_ = true;
};

}  // namespace agent::queue
