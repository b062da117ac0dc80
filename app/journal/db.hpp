// A thin RAII layer over the SQLite C API for the journal: one connection,
// prepared statements with positional parameters, typed column reads and a
// transaction guard, every failure an Error carrying SQLite's own message.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "zarn-tools/base/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace zarn::safety::journal {

class Statement;

// One open database connection. Not thread-safe by itself: the application
// keeps it behind the one journal mutex (app::Journal holding a
// journal::Connection) and uses it from one thread at a time.
class Db {
 public:
  // `flags` are sqlite3_open_v2 flags; the path is passed as given (a NUL
  // byte inside it is refused before SQLite sees it).
  static Result<Db> open(std::string_view path, int flags);

  Db(Db&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  Db& operator=(Db&& other) noexcept;
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;
  ~Db();

  sqlite3* handle() const { return handle_; }

  // Fails with SQLite's message when the text does not compile (unknown
  // table or column included): this is how column probes work.
  Result<Statement> prepare(std::string_view sql);

  // Runs a batch of statements without parameters (schema text only).
  Result<void> exec_batch(std::string_view sql);

  // Prepares, binds 1..n and runs one statement to its end; returns the
  // number of rows it changed.
  template <class... Args>
  Result<int> execute(std::string_view sql, const Args&... args);

  // Rows changed by the last finished INSERT, UPDATE or DELETE.
  int changes() const;

  // The last failure on this connection as an Error (its message text).
  Error last_error() const;

 private:
  explicit Db(sqlite3* handle) : handle_(handle) {}
  sqlite3* handle_ = nullptr;
};

// A prepared statement. Parameters are numbered from 1, columns from 0.
class Statement {
 public:
  Statement(Statement&& other) noexcept
      : db_(other.db_), stmt_(std::exchange(other.stmt_, nullptr)) {}
  Statement& operator=(Statement&&) = delete;
  Statement(const Statement&) = delete;
  ~Statement();

  Result<void> bind(int index, std::string_view text);
  Result<void> bind(int index, const std::string& text) {
    return bind(index, std::string_view(text));
  }
  Result<void> bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  Result<void> bind(int index, std::int64_t value);
  Result<void> bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
  Result<void> bind(int index, bool value) {
    return bind(index, static_cast<std::int64_t>(value ? 1 : 0));
  }
  Result<void> bind(int index, double value);
  Result<void> bind(int index, std::nullptr_t);
  template <class T>
  Result<void> bind(int index, const std::optional<T>& value) {
    if (!value) return bind(index, nullptr);
    return bind(index, *value);
  }

  template <class... Args>
  Result<void> bind_all(const Args&... args) {
    int index = 0;
    Result<void> out;
    auto one = [&](const auto& arg) {
      if (out) out = bind(++index, arg);
    };
    (one(args), ...);
    return out;
  }

  // true: a row is ready; false: the statement is done.
  Result<bool> step();
  // Steps to the end, ignoring rows.
  Result<void> run();
  void reset();

  // Typed reads. A NULL or a value of another storage class fails with
  // "Invalid column type {type} at index: {i}, name: {name}".
  bool is_null(int column) const;
  Result<std::string> text(int column) const;
  Result<std::optional<std::string>> optional_text(int column) const;
  Result<std::int64_t> int64(int column) const;
  Result<std::optional<std::int64_t>> optional_int64(int column) const;
  // Also checks that the value fits in 32 bits.
  Result<std::int32_t> int32(int column) const;
  Result<std::optional<std::int32_t>> optional_int32(int column) const;
  // Accepts REAL and INTEGER values.
  Result<std::optional<double>> optional_real(int column) const;

  // The error of a read that found a value of the wrong shape.
  Error column_error(int column, std::string_view what) const;

 private:
  friend class Db;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  Error type_error(int column) const;
  sqlite3* db_;
  sqlite3_stmt* stmt_;
};

// BEGIN DEFERRED ... COMMIT; the destructor rolls back unless commit()
// succeeded, so every early return leaves the file as it was.
class Transaction {
 public:
  static Result<Transaction> begin(Db& db);
  Result<void> commit();
  Transaction(Transaction&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();

 private:
  explicit Transaction(Db* db) : db_(db) {}
  Db* db_;  // null once committed or moved from
};

template <class... Args>
Result<int> Db::execute(std::string_view sql, const Args&... args) {
  auto stmt = prepare(sql);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (auto bound = stmt->bind_all(args...); !bound)
    return std::unexpected(std::move(bound.error()));
  if (auto done = stmt->run(); !done) return std::unexpected(std::move(done.error()));
  return changes();
}

}  // namespace zarn::safety::journal
