// Test helpers for the journal: a temporary folder removed with its
// contents, and a fresh journal at the current schema inside it.
#pragma once

#include <filesystem>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "app/journal/schema.hpp"
#include "zarn-tools/testing/fixtures.hpp"

namespace zarn::safety::journal::testing {

using TempDir = ::zarn::fixtures::TempDir;

// A new in-memory journal at version 14; fails the test when it cannot open.
inline Db memory_journal() {
  std::ostringstream diag;
  auto db = schema::init_db(":memory:", diag);
  if (!db) throw std::runtime_error(db.error().text());
  return std::move(*db);
}

// The single text of a one-row, one-column query ("" when NULL or absent).
inline std::string scalar(Db& db, const std::string& sql) {
  auto stmt = db.prepare(sql);
  if (!stmt) return "<" + stmt.error().text() + ">";
  auto row = stmt->step();
  if (!row || !*row || stmt->is_null(0)) return "";
  auto text = stmt->text(0);
  if (text) return *text;
  auto number = stmt->int64(0);
  return number ? std::to_string(*number) : "<not text>";
}

}  // namespace zarn::safety::journal::testing
