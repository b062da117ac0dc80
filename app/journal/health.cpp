/*
 * Stores computed health scores, reads them back and turns them into JSON. Insert and list name
 * the same six columns in the same order, and the list reads them by position, so a change to one
 * column list must be carried through to the bindings and the reads.
 */
#include "app/journal/health.hpp"

namespace zarn::safety::journal {

// The ordered object keeps keys as they are assigned, so the order of these lines is the order of
// the output. A missing device is written as null and its key is kept.
json::Ordered to_json(const HealthScoreRecord& record) {
  json::Ordered out = json::Ordered::object();
  out["id"] = record.id;
  out["score"] = record.score;
  out["grade"] = record.grade;
  out["categories"] = record.categories;
  out["computed_at"] = record.computed_at;
  out["device_id"] = record.device_id ? json::Ordered(*record.device_id) : json::Ordered(nullptr);
  return out;
}

}  // namespace zarn::safety::journal

namespace zarn::safety::journal::health {

// Sorts timestamps as text, which matches time order as long as they share one format and offset.
// A single unreadable row fails the whole call, and rows already collected are dropped.
Result<std::vector<HealthScoreRecord>> list_health_scores(Db& db, std::int64_t limit) {
  auto stmt = db.prepare(
      "SELECT id, score, grade, categories, computed_at, device_id FROM health_scores ORDER BY "
      "computed_at DESC LIMIT ?1");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (auto bound = stmt->bind(1, limit); !bound) return std::unexpected(std::move(bound.error()));
  std::vector<HealthScoreRecord> out;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return out;
    HealthScoreRecord record;
    auto id = stmt->text(0);
    if (!id) return std::unexpected(std::move(id.error()));
    auto score = stmt->int32(1);
    if (!score) return std::unexpected(std::move(score.error()));
    auto grade = stmt->text(2);
    if (!grade) return std::unexpected(std::move(grade.error()));
    auto categories = stmt->text(3);
    if (!categories) return std::unexpected(std::move(categories.error()));
    auto computed = stmt->text(4);
    if (!computed) return std::unexpected(std::move(computed.error()));
    auto device = stmt->optional_text(5);
    if (!device) return std::unexpected(std::move(device.error()));
    out.push_back({std::move(*id), *score, std::move(*grade), std::move(*categories),
                   std::move(*computed), std::move(*device)});
  }
}

// A plain INSERT, so a duplicate id fails and the stored row stays. An absent device_id is bound
// as NULL.
Result<void> insert_health_score(Db& db, const HealthScoreRecord& record) {
  auto done = db.execute(
      "INSERT INTO health_scores (id, score, grade, categories, computed_at, device_id) VALUES "
      "(?1, ?2, ?3, ?4, ?5, ?6)",
      record.id, record.score, record.grade, record.categories, record.computed_at,
      record.device_id);
  if (!done) return fail(std::move(done.error()), "Failed to insert health score");
  return {};
}

}  // namespace zarn::safety::journal::health
