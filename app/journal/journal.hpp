// The journal as the rest of the app holds it: one connection behind one
// mutex, seen through the small interface the settings commands use, and
// the data folder the journal and the files it names live in.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zarn-tools/base/error.hpp"

namespace zarn::app {

// One stored LLM trace (already masked), as the journal keeps it.
struct TraceRow {
  std::string timestamp;
  std::string request;
  std::string response;
};

// What the shell's settings commands use of the journal connection: its
// settings table, its traces and its telemetry events. Errors carry the
// journal's outermost text ("Failed to execute get_setting") as context.
class JournalConnection {
 public:
  virtual ~JournalConnection() = default;
  virtual Result<std::optional<std::string>> get_setting(std::string_view key) = 0;
  virtual Result<void> set_setting(std::string_view key, std::string_view value) = 0;
  virtual Result<std::vector<TraceRow>> get_recent_traces(std::size_t limit) = 0;
  virtual Result<void> record_telemetry_event(std::string_view event_type,
                                              std::string_view data) = 0;
};

// The journal connection behind the one mutex everybody shares; held only
// around journal calls.
struct Journal {
  std::mutex mutex;
  std::unique_ptr<JournalConnection> connection;
};

// What the app keeps on this computer: the journal and the data folder (the
// signed-in account's files, attachments among them, live below it). The
// parts of the app that keep records and files take this much of the
// managed state and no more.
struct LocalData {
  std::shared_ptr<Journal> db;
  std::filesystem::path data_root;
};

}  // namespace zarn::app
