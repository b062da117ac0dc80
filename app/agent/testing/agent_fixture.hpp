// Test helpers for the agent and the session commands: a real journal file
// in a temporary folder, the application state around an Orchestrator, and
// an emitter that records events.
#pragma once

#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "app/agent/events.hpp"
#include "app/agent/orchestrator.hpp"
#include "app/journal/connection.hpp"
#include "app/journal/schema.hpp"
#include "app/startup/app_state.hpp"
#include "zarn-tools/testing/fixtures.hpp"

namespace zarn::agent::testing {

class RecordingEmitter final : public orchestrator::Emitter {
 public:
  void emit(std::string_view event, const json::Ordered& payload) override {
    std::lock_guard lock(mutex);
    events.emplace_back(std::string(event), json::dump(payload));
  }
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> events;  // name, payload text
};

// The application state with a journal file "journal.db" and an
// Orchestrator for `base_url` (not signed in unless a token is given).
class AgentFixture {
 public:
  explicit AgentFixture(std::string base_url = "http://127.0.0.1:9", std::string token = "",
                        agent::ToolRouter router = {}) {
    std::ostringstream diag;
    auto db = safety::journal::schema::init_db(dir.file("journal.db"), diag);
    if (!db) throw std::runtime_error(db.error().text());
    state = std::make_shared<app::AppState>();
    state->db = std::make_shared<app::Journal>();
    state->db->connection = std::make_unique<safety::journal::Connection>(std::move(*db));
    state->pending_approvals = std::make_shared<app::PendingApprovals>();
    state->busy_sessions = std::make_shared<app::BusySessions>();
    state->data_root = dir.path();
    state->knowledge_dir = dir.path() / "knowledge";
    state->orchestrator = std::make_shared<app::OrchestratorSlot>();
    state->orchestrator->llm = std::make_shared<llm_client::LlmClient>(
        llm_client::LlmClient::with_subscription(base_url, std::move(token)));
    state->orchestrator->orchestrator = std::make_unique<orchestrator::Orchestrator>(
        state->orchestrator->llm, std::move(router), "", state->pending_approvals, state->db,
        state->knowledge_dir);
    state->cancel_requested = state->orchestrator->orchestrator->cancel_requested();
  }

  orchestrator::Orchestrator& orch() { return *state->orchestrator->orchestrator; }
  safety::journal::Db& db() { return safety::journal::db_of(*state->db); }

  // Runs SQL on the journal (setting up rows a test needs).
  void sql(const std::string& statement) {
    auto done = db().exec_batch(statement);
    ASSERT_TRUE(done) << done.error().text();
  }
  std::string scalar(const std::string& query) {
    auto stmt = db().prepare(query);
    if (!stmt) return "<" + stmt.error().text() + ">";
    auto row = stmt->step();
    if (!row || !*row || stmt->is_null(0)) return "";
    if (auto text = stmt->text(0)) return *text;
    auto number = stmt->int64(0);
    return number ? std::to_string(*number) : "<?>";
  }

  fixtures::TempDir dir;
  std::shared_ptr<app::AppState> state;
  RecordingEmitter emitter;
};

}  // namespace zarn::agent::testing
