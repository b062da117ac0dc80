/*
 * Calls the scan commands directly, without a dispatcher, on a state given an in-memory journal, a
 * paused set and a trigger slot. One test follows pausing, resuming and triggering through the
 * shared values; the other writes jobs through the journal functions and reads them back as JSON.
 */
#include "app/commands/scans.hpp"

#include <gtest/gtest.h>

#include "app/journal/connection.hpp"
#include "app/journal/scans.hpp"
#include "app/journal/testing/temp_dir.hpp"

namespace zarn::commands::scans {
namespace {

namespace sj = safety::journal;

// The commands dereference these three pointers without a null check, so each must be set before a
// command runs.
app::AppState state_with_journal() {
  app::AppState state;
  state.db = std::make_shared<app::Journal>();
  state.db->connection = std::make_unique<sj::Connection>(sj::testing::memory_journal());
  state.scan_trigger = std::make_shared<Guarded<std::optional<std::string>>>();
  state.paused_scans = std::make_shared<Guarded<std::set<std::string>>>();
  return state;
}

TEST(ScanCommands, PauseResumeAndTrigger) {
  auto state = state_with_journal();
  auto& paused = state.paused_scans->value;
  ASSERT_TRUE(pause_scan(state, "disk"));
  ASSERT_TRUE(pause_scan(state, "disk"));
  ASSERT_TRUE(resume_scan(state, "disk"));
  EXPECT_TRUE(paused.empty());  // a set, not a count

  (void)pause_scan(state, "security");
  EXPECT_EQ(trigger_scan(state, "security")->get<std::string>(), "Scan triggered for security");
  EXPECT_TRUE(paused.empty());
  // The slot is an optional, and an unset one would not equal this text, so the line checks
  // presence and value together.
  EXPECT_EQ(state.scan_trigger->value, "security");
  (void)trigger_scan(state, "");  // any text is a scan type
  EXPECT_EQ(state.scan_trigger->value, "");
}

TEST(ScanCommands, ListsJobsNewestFirst) {
  auto state = state_with_journal();
  EXPECT_EQ(json::dump(*get_scan_jobs(state)), "[]");
  auto& db = dynamic_cast<sj::Connection&>(*state.db->connection).db();
  ASSERT_TRUE(sj::scans::upsert_scan_job(db, {.id = "a",
                                              .scan_type = "disk",
                                              .status = "done",
                                              .updated_at = "2025-01-01T00:00:00+00:00"}));
  ASSERT_TRUE(sj::scans::upsert_scan_job(db, {.id = "b",
                                              .scan_type = "disk",
                                              .status = "running",
                                              .updated_at = "2025-02-01T00:00:00+00:00"}));
  auto jobs = *get_scan_jobs(state);
  ASSERT_EQ(jobs.size(), 2u);
  // Job a was stored first, so listing in insertion order would fail here.
  EXPECT_EQ(jobs[0]["id"], "b");
  // Comparing the whole text pins the key order too, and shows that unset fields are written as
  // null, or 0 for progress_pct, and not left out.
  EXPECT_EQ(
      json::dump(jobs[1]),
      R"({"id":"a","scan_type":"disk","status":"done","progress_pct":0,"progress_detail":null,"budget_secs":null,"started_at":null,"updated_at":"2025-01-01T00:00:00+00:00","completed_at":null,"config":null})");
}

}  // namespace
}  // namespace zarn::commands::scans
