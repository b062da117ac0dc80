/*
 * Wraps SQLite handles so that they are released by destructors and failures come back as Error
 * values. Db opens the connection and compiles SQL into a Statement, which is bound, stepped and
 * then read column by column; the reads check SQLite's storage class first, because SQLite itself
 * would quietly convert. Transaction brackets several such statements on one Db. Errors take their
 * text from the connection, so they are built right after the failing call, before another call
 * can replace it.
 */
#include "app/journal/db.hpp"

#include <limits>

#include <fmt/format.h>
#include <sqlite3.h>

namespace zarn::safety::journal {

namespace {

std::string_view storage_name(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "Integer";
    case SQLITE_FLOAT:
      return "Real";
    case SQLITE_TEXT:
      return "Text";
    case SQLITE_BLOB:
      return "Blob";
    default:
      return "Null";
  }
}

// SQLite leaves the handle null when it cannot allocate one, so there is no connection to ask for
// a message.
Error message_of(sqlite3* db) {
  if (db == nullptr) return Error{"out of memory"};
  return Error{sqlite3_errmsg(db)};
}

}  // namespace

Result<Db> Db::open(std::string_view path, int flags) {
  // SQLite takes a C string and would stop at the NUL, opening a different file: "a\0b" would open
  // "a".
  if (path.find('\0') != std::string_view::npos) {
    return fail("path contains a NUL byte");
  }
  std::string c_path(path);
  sqlite3* handle = nullptr;
  int rc = sqlite3_open_v2(c_path.c_str(), &handle, flags, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still returns a handle. It holds the message, so it is read first, and
    // it must be closed all the same.
    Error error = handle ? message_of(handle) : Error{sqlite3_errstr(rc)};
    sqlite3_close_v2(handle);
    return std::unexpected(std::move(error));
  }
  return Db(handle);
}

Db& Db::operator=(Db&& other) noexcept {
  // Assigning an object to itself would otherwise close the connection it is meant to keep.
  if (this != &other) {
    sqlite3_close_v2(handle_);
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

// With close_v2, a connection that still has unfinalized statements stays alive inside SQLite
// until the last of them is finalized.
Db::~Db() { sqlite3_close_v2(handle_); }

Result<Statement> Db::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(handle_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return std::unexpected(message_of(handle_));
  }
  // Blank text or a lone comment compiles successfully to no statement; it is refused here so that
  // a Statement never starts out with a null handle.
  if (stmt == nullptr) return fail("empty SQL statement");
  return Statement(handle_, stmt);
}

// Stops at the first statement that fails. Those before it keep their effect unless the batch runs
// inside a transaction.
Result<void> Db::exec_batch(std::string_view sql) {
  std::string text(sql);
  char* message = nullptr;
  int rc = sqlite3_exec(handle_, text.c_str(), nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    // The message belongs to SQLite, so the error is built from it before it is freed.
    Error error{message ? message : sqlite3_errstr(rc)};
    sqlite3_free(message);
    return std::unexpected(std::move(error));
  }
  return {};
}

int Db::changes() const { return sqlite3_changes(handle_); }

Error Db::last_error() const { return message_of(handle_); }

Statement::~Statement() { sqlite3_finalize(stmt_); }

// SQLITE_TRANSIENT makes SQLite copy the text during the call, so the caller's buffer may go away
// before the statement is stepped.
Result<void> Statement::bind(int index, std::string_view text) {
  int rc =
      sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK) return std::unexpected(message_of(db_));
  return {};
}

Result<void> Statement::bind(int index, std::int64_t value) {
  if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) {
    return std::unexpected(message_of(db_));
  }
  return {};
}

Result<void> Statement::bind(int index, double value) {
  if (sqlite3_bind_double(stmt_, index, value) != SQLITE_OK) {
    return std::unexpected(message_of(db_));
  }
  return {};
}

Result<void> Statement::bind(int index, std::nullptr_t) {
  if (sqlite3_bind_null(stmt_, index) != SQLITE_OK) return std::unexpected(message_of(db_));
  return {};
}

Result<bool> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(message_of(db_));
}

// Loops because a statement run for its effect may still return rows before it is done.
Result<void> Statement::run() {
  for (;;) {
    auto more = step();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) return {};
  }
}

// Resetting alone keeps the old parameter values; clearing turns them to NULL, so none leaks into
// the next run. The reset's return code just repeats the last step's failure and is ignored.
void Statement::reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

bool Statement::is_null(int column) const {
  return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

Error Statement::column_error(int column, std::string_view what) const {
  const char* name = sqlite3_column_name(stmt_, column);
  return Error{fmt::format("{} at index: {}, name: {}", what, column, name ? name : "?")};
}

Error Statement::type_error(int column) const {
  return column_error(column, fmt::format("Invalid column type {}",
                                          storage_name(sqlite3_column_type(stmt_, column))));
}

// The type is checked before the read because sqlite3_column_text would turn a number into text.
// The size is asked for after the text, so it matches the UTF-8 form, and using it keeps any NUL
// bytes inside the value.
Result<std::string> Statement::text(int column) const {
  if (sqlite3_column_type(stmt_, column) != SQLITE_TEXT) return std::unexpected(type_error(column));
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  int size = sqlite3_column_bytes(stmt_, column);
  return std::string(data ? data : "", static_cast<std::size_t>(size));
}

Result<std::optional<std::string>> Statement::optional_text(int column) const {
  if (is_null(column)) return std::optional<std::string>();
  auto value = text(column);
  if (!value) return std::unexpected(std::move(value.error()));
  return std::optional<std::string>(std::move(*value));
}

Result<std::int64_t> Statement::int64(int column) const {
  if (sqlite3_column_type(stmt_, column) != SQLITE_INTEGER) {
    return std::unexpected(type_error(column));
  }
  return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, column));
}

Result<std::optional<std::int64_t>> Statement::optional_int64(int column) const {
  if (is_null(column)) return std::optional<std::int64_t>();
  auto value = int64(column);
  if (!value) return std::unexpected(std::move(value.error()));
  return std::optional<std::int64_t>(*value);
}

// Narrowing would silently wrap, so 2147483648 in column 1, "score", fails with "Integer
// 2147483648 out of range at index: 1, name: score".
Result<std::int32_t> Statement::int32(int column) const {
  auto value = int64(column);
  if (!value) return std::unexpected(std::move(value.error()));
  if (*value < std::numeric_limits<std::int32_t>::min() ||
      *value > std::numeric_limits<std::int32_t>::max()) {
    return std::unexpected(column_error(column, fmt::format("Integer {} out of range", *value)));
  }
  return static_cast<std::int32_t>(*value);
}

Result<std::optional<std::int32_t>> Statement::optional_int32(int column) const {
  if (is_null(column)) return std::optional<std::int32_t>();
  auto value = int32(column);
  if (!value) return std::unexpected(std::move(value.error()));
  return std::optional<std::int32_t>(*value);
}

// SQLite may store a whole number such as 3.0 as an integer, so both numeric classes are accepted.
Result<std::optional<double>> Statement::optional_real(int column) const {
  switch (sqlite3_column_type(stmt_, column)) {
    case SQLITE_NULL:
      return std::optional<double>();
    case SQLITE_FLOAT:
    case SQLITE_INTEGER:
      return std::optional<double>(sqlite3_column_double(stmt_, column));
    default:
      return std::unexpected(type_error(column));
  }
}

// DEFERRED takes no lock yet, so a busy database shows up at the first read or write, not here.
// The guard keeps a pointer to `db`, which must stay in place until the guard is gone.
Result<Transaction> Transaction::begin(Db& db) {
  if (auto begun = db.exec_batch("BEGIN DEFERRED"); !begun) {
    return std::unexpected(std::move(begun.error()));
  }
  return Transaction(&db);
}

Result<void> Transaction::commit() {
  // Reached on a second commit or on a guard that was moved from.
  if (db_ == nullptr) return fail("transaction already finished");
  if (auto done = db_->exec_batch("COMMIT"); !done) return done;  // the destructor rolls back
  db_ = nullptr;
  return {};
}

Transaction::~Transaction() {
  // A failed COMMIT can leave the transaction open; ROLLBACK is then the only
  // way back to a clean connection. Its own failure (no transaction) is moot.
  if (db_ != nullptr && sqlite3_get_autocommit(db_->handle()) == 0) {
    // Some errors make SQLite roll back by itself; autocommit is then on again and this is
    // skipped.
    sqlite3_exec(db_->handle(), "ROLLBACK", nullptr, nullptr, nullptr);
  }
}

}  // namespace zarn::safety::journal
