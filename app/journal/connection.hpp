// The journal file as the application state holds it: the open connection
// behind the shell's JournalConnection seam (settings, traces, telemetry),
// with the raw connection for every other journal operation.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/journal/db.hpp"
#include "app/journal/journal.hpp"

namespace zarn::safety::journal {

// Not locked by itself: it lives inside app::Journal, whose mutex every
// caller holds around each call (also around db()).
class Connection final : public app::JournalConnection {
 public:
  explicit Connection(Db db) : db_(std::move(db)) {}

  Db& db() { return db_; }

  Result<std::optional<std::string>> get_setting(std::string_view key) override;
  Result<void> set_setting(std::string_view key, std::string_view value) override;
  Result<std::vector<app::TraceRow>> get_recent_traces(std::size_t limit) override;
  Result<void> record_telemetry_event(std::string_view event_type, std::string_view data) override;

 private:
  Db db_;
};

// The raw connection of the application's journal, whatever file it has
// open now; the caller holds journal.mutex for as long as it uses it.
inline Db& db_of(app::Journal& journal) {
  return static_cast<Connection&>(*journal.connection).db();
}

}  // namespace zarn::safety::journal
