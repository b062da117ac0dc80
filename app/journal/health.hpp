// The history of computed health scores (table `health_scores`): stored by
// the health commands, listed newest first for the window.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/journal/db.hpp"
#include "zarn-tools/base/error.hpp"
#include "zarn-tools/base/json.hpp"

namespace zarn::safety::journal {

struct HealthScoreRecord {
  std::string id;
  std::int32_t score = 0;
  std::string grade;
  std::string categories;  // JSON text, stored and returned as text
  std::string computed_at;
  std::optional<std::string> device_id;
};

// "categories" stays a JSON string, not an embedded object.
json::Ordered to_json(const HealthScoreRecord& record);

}  // namespace zarn::safety::journal

namespace zarn::safety::journal::health {

// Newest first; a negative limit means no limit.
Result<std::vector<HealthScoreRecord>> list_health_scores(Db& db, std::int64_t limit);
// Never replaces: an existing id is an error.
Result<void> insert_health_score(Db& db, const HealthScoreRecord& record);

}  // namespace zarn::safety::journal::health
