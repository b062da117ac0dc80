/*
 * Checks settings, trace shortening and telemetry against in-memory journals, one made per test.
 * Most tests call the functions directly on a Db, while the last goes through the journal's
 * connection object and then looks at the same database underneath.
 */
#include "app/journal/settings.hpp"

#include <gtest/gtest.h>

#include "app/journal/connection.hpp"
#include "app/journal/testing/temp_dir.hpp"

namespace zarn::safety::journal {
namespace {

using testing::scalar;

TEST(JournalSettings, GetAndSet) {
  Db db = testing::memory_journal();
  EXPECT_EQ(*settings::get_setting(db, "telemetry_consent"), std::nullopt);
  ASSERT_TRUE(settings::set_setting(db, "telemetry_consent", "true"));
  // The second write replaces the first, and the empty text must come back as a value, unlike the
  // nullopt read before any write.
  ASSERT_TRUE(settings::set_setting(db, "telemetry_consent", ""));
  EXPECT_EQ(*settings::get_setting(db, "telemetry_consent"), "");
}

TEST(JournalSettings, RecentTracesAreShortenedByCharacters) {
  Db db = testing::memory_journal();
  EXPECT_TRUE(settings::get_recent_traces(db, 5)->empty());
  std::string han;
  // Each of these characters takes three bytes in UTF-8, so 300 of them are 900 bytes. A limit
  // counted in bytes would cut this text; one counted in characters returns it whole.
  for (int i = 0; i < 300; ++i) han += "中";
  const std::string exact(300, 'a'), longer(301, 'b');
  // The arguments fill the placeholders in order: row 1 gets `exact` as request and `longer` as
  // response, row 2 gets `han` as request. Newest first turns this round, so row 3 is at index 0
  // and row 1 at index 2.
  ASSERT_TRUE(db.exec_batch(fmt::format(
      "INSERT INTO llm_traces VALUES ('1', 's', '2024-01-01T00:00:01+00:00', '{}', '{}'),"
      "('2', 's', '2024-01-01T00:00:02+00:00', '{}', 'short'),"
      "('3', 's', '2024-01-01T00:00:03+00:00', 'x', 'y')",
      exact, longer, han)));
  auto traces = settings::get_recent_traces(db, 5);
  ASSERT_TRUE(traces);
  ASSERT_EQ(traces->size(), 3u);
  EXPECT_EQ((*traces)[0].timestamp, "2024-01-01T00:00:03+00:00");
  EXPECT_EQ((*traces)[1].request, han);
  EXPECT_EQ((*traces)[2].request, exact);
  // One character over the limit is enough: 301 letters become 300 and the dots, while the request
  // of exactly 300 has none added.
  EXPECT_EQ((*traces)[2].response, std::string(300, 'b') + "...");
  EXPECT_EQ(settings::get_recent_traces(db, 1)->size(), 1u);
  // SQLite treats a negative LIMIT as no limit, so all three rows return.
  EXPECT_EQ(settings::get_recent_traces(db, -1)->size(), 3u);
}

TEST(JournalSettings, RowsThatFailToReadCarryTheirOwnContext) {
  // Views whose values fail while the query steps (malformed JSON), after
  // the statement prepared and bound without trouble.
  Db db = testing::memory_journal();
  ASSERT_TRUE(db.exec_batch(
      "DROP TABLE settings; CREATE VIEW settings AS SELECT 'k' AS key, json('{') AS value;"
      "DROP TABLE llm_traces; CREATE VIEW llm_traces AS SELECT 't' AS timestamp, json('{') AS "
      "request, 'r' AS response;"));
  auto setting = settings::get_setting(db, "k");
  ASSERT_FALSE(setting);
  EXPECT_EQ(setting.error().text(), "malformed JSON");
  // The setting error has no cause beneath it because a failed step is passed on without added
  // context. The trace reader wraps the same SQLite failure, which puts its own text in front.
  EXPECT_EQ(setting.error().cause, nullptr);
  auto traces = settings::get_recent_traces(db, 5);
  ASSERT_FALSE(traces);
  EXPECT_EQ(traces.error().text(), "Failed to collect traces: malformed JSON");
}

TEST(JournalSettings, TelemetryEventsGetTheirOwnIds) {
  Db db = testing::memory_journal();
  ASSERT_TRUE(settings::record_telemetry_event(db, "app_open", "{\"n\":1}"));
  ASSERT_TRUE(settings::record_telemetry_event(db, "app_open", "{\"n\":1}"));
  // Expects two distinct ids but one distinct data text, so equal events are kept as separate rows
  // and the data is unaltered.
  EXPECT_EQ(scalar(db,
                   "SELECT count(DISTINCT id) || '|' || group_concat(DISTINCT data) FROM "
                   "telemetry_events"),
            "2|{\"n\":1}");
}

TEST(JournalSettings, ShellSeamReachesTheSameTables) {
  app::Journal journal;
  journal.connection = std::make_unique<Connection>(testing::memory_journal());
  ASSERT_TRUE(journal.connection->set_setting("telemetry_consent", "true"));
  ASSERT_TRUE(journal.connection->record_telemetry_event("app_open", "{}"));
  // The journal holds its connection through a more general type; the downcast is valid because
  // this test itself put a Connection there. It gives access to the database the calls above wrote
  // to.
  auto& db = static_cast<Connection&>(*journal.connection).db();
  EXPECT_EQ(*settings::get_setting(db, "telemetry_consent"), "true");
  EXPECT_EQ(scalar(db, "SELECT event_type FROM telemetry_events"), "app_open");
  EXPECT_TRUE(journal.connection->get_recent_traces(5)->empty());
}

}  // namespace
}  // namespace zarn::safety::journal
