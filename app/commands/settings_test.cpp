/*
 * Tests the settings functions directly, without a dispatcher, on an application state built
 * afresh for each fixture test. The state holds an in-memory journal and a real orchestrator, so
 * consent, events and traces can be preset and inspected while sessions behave as in the program.
 * Calls go in through the public functions, and the checks read either the dumped JSON, the error
 * text or the fake's own fields. The licence tests need no state and work on files in a temporary
 * folder.
 */
#include "app/commands/settings.hpp"

#include <gtest/gtest.h>

#include <unistd.h>
#include "zarn-tools/testing/fixtures.hpp"

#include <fstream>

#include "app/agent/orchestrator.hpp"
#include "app/config/env.hpp"

namespace zarn::commands::settings {
namespace {

namespace fs = std::filesystem;

// Keeps settings in a map and events in order of arrival. Setting `failing` makes the settings and
// trace calls return fixed error texts; record_telemetry_event ignores it, since track_event
// already stops at the consent read by then.
class FakeJournal final : public app::JournalConnection {
 public:
  // The transparent comparison lets find take a string_view without building a string first.
  std::map<std::string, std::string, std::less<>> settings;
  std::vector<app::TraceRow> traces;  // newest first
  std::vector<std::pair<std::string, std::string>> events;
  // The limit of the last successful query, which shows that the cut to five is asked of the
  // journal and not made afterwards.
  std::size_t asked_limit = 0;
  bool failing = false;

  Result<std::optional<std::string>> get_setting(std::string_view key) override {
    if (failing) return std::unexpected(Error{"Failed to execute get_setting"});
    auto it = settings.find(key);
    // An unknown key is a success holding an empty optional, not an error; callers depend on that
    // difference.
    if (it == settings.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }
  Result<void> set_setting(std::string_view key, std::string_view value) override {
    if (failing) return std::unexpected(Error{"Failed to set setting"});
    settings[std::string(key)] = value;
    return {};
  }
  Result<std::vector<app::TraceRow>> get_recent_traces(std::size_t limit) override {
    if (failing) return std::unexpected(Error{"Failed to query traces"});
    asked_limit = limit;
    // The smaller of the two keeps the end iterator inside the vector: with no traces and a limit
    // of 5 the copy is empty, with 7 traces it holds the first 5.
    return std::vector<app::TraceRow>(traces.begin(),
                                      traces.begin() + std::min(limit, traces.size()));
  }
  Result<void> record_telemetry_event(std::string_view type, std::string_view data) override {
    events.emplace_back(type, data);
    return {};
  }
};

class SettingsCommands : public testing::Test {
 protected:
  void SetUp() override {
    state_.db = std::make_shared<app::Journal>();
    auto journal = std::make_unique<FakeJournal>();
    // Taken before the move below. The object stays at the same address when its ownership passes
    // to state_.db, so the tests can still reach the fake.
    journal_ = journal.get();
    state_.db->connection = std::move(journal);
    state_.orchestrator = std::make_shared<app::OrchestratorSlot>();
    // The orchestrator is handed state_.db, so the journal has to be set up before this.
    state_.orchestrator->orchestrator = std::make_unique<agent::orchestrator::Orchestrator>(
        std::make_shared<agent::llm_client::LlmClient>(
            agent::llm_client::LlmClient::with_subscription("http://127.0.0.1:1", "")),
        agent::ToolRouter{}, "", std::make_shared<app::PendingApprovals>(), state_.db, "");
    orchestrator_ = state_.orchestrator->orchestrator.get();
  }
  app::AppState state_;
  // Both pointers are borrowed from state_ and hold only as long as it keeps the objects; once a
  // test resets the orchestrator slot, orchestrator_ must not be used.
  FakeJournal* journal_ = nullptr;
  agent::orchestrator::Orchestrator* orchestrator_ = nullptr;
};

TEST_F(SettingsCommands, SessionModeAcceptsExactlyTheTwoModes) {
  // Near misses in case, spacing and length: each is refused, and the message quotes it untrimmed.
  for (std::string_view bad : {"LEARN", " learn", "", "Default"}) {
    auto r = set_session_mode(state_, "s1", bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "Invalid session mode: " + std::string(bad));
  }
  const std::string id = orchestrator_->create_session();
  // Establishes the starting mode, so that "learn" further down can only come from the call under
  // test.
  EXPECT_EQ(orchestrator_->get_session(id)->mode, "default");
  // An unknown session id is not an error: the answer is the same null as for a known one.
  EXPECT_EQ(json::dump(set_session_mode(state_, "missing", "learn").value()), "null");
  EXPECT_EQ(json::dump(set_session_mode(state_, id, "learn").value()), "null");
  EXPECT_EQ(json::dump(set_locale(state_, id, "fr").value()), "null");
  EXPECT_EQ(orchestrator_->get_session(id)->mode, "learn");
  EXPECT_EQ(orchestrator_->get_session(id)->locale, "fr");
  state_.orchestrator->orchestrator.reset();  // no agent: no session in memory
  EXPECT_EQ(json::dump(set_session_mode(state_, id, "default").value()), "null");
}

TEST_F(SettingsCommands, EventsAreKeptOnlyWithConsent) {
  // Nothing is stored yet, so the event is dropped while the call still succeeds.
  ASSERT_TRUE(track_event(state_, "opened", "{}").has_value());
  EXPECT_TRUE(journal_->events.empty());
  EXPECT_EQ(json::dump(get_telemetry_consent(state_).value()), "false");

  ASSERT_TRUE(set_telemetry_consent(state_, true).has_value());
  EXPECT_EQ(journal_->settings["telemetry_consent"], "true");
  ASSERT_TRUE(track_event(state_, "opened", "{\"a\":1}").has_value());
  ASSERT_TRUE(track_event(state_, "closed", "").has_value());
  EXPECT_EQ(journal_->events.size(), 2u);
  EXPECT_EQ(journal_->events[0], (std::pair<std::string, std::string>{"opened", "{\"a\":1}"}));
  EXPECT_EQ(json::dump(get_telemetry_consent(state_).value()), "true");

  ASSERT_TRUE(set_telemetry_consent(state_, false).has_value());
  ASSERT_TRUE(track_event(state_, "again", "").has_value());
  // Still two: withdrawing consent stops new events but leaves those already recorded.
  EXPECT_EQ(journal_->events.size(), 2u);

  journal_->settings["telemetry_consent"] = "yes";  // anything but "true" is no consent
  EXPECT_EQ(json::dump(get_telemetry_consent(state_).value()), "false");
  ASSERT_TRUE(track_event(state_, "x", "").has_value());
  EXPECT_EQ(journal_->events.size(), 2u);
}

TEST_F(SettingsCommands, JournalFailuresUseTheirTexts) {
  journal_->failing = true;
  EXPECT_EQ(get_telemetry_consent(state_).error(),
            "Failed to get setting: Failed to execute get_setting");
  EXPECT_EQ(set_telemetry_consent(state_, true).error(),
            "Failed to save setting: Failed to set setting");
  // Has no prefix of its own because the failure comes from the consent read, before the
  // recording.
  EXPECT_EQ(track_event(state_, "x", "").error(), "Failed to execute get_setting");
  EXPECT_EQ(get_feedback_context(state_).error(), "Failed to get traces: Failed to query traces");
  EXPECT_TRUE(state_.db->mutex.try_lock());  // released on every path
  // The successful try_lock above took the mutex, so it has to be given back here.
  state_.db->mutex.unlock();
}

TEST_F(SettingsCommands, FeedbackContextCarriesTheFiveNewestTraces) {
  EXPECT_EQ(json::dump(get_feedback_context(state_).value()),
            R"({"version":"2.5.42","os":"macos","traces":[]})");
  // Counts down so that the newest comes first, as the fake expects. Of q7 to q1 the limit of five
  // leaves q7 to q3, which is why index 4 below is q3.
  for (int i = 7; i >= 1; --i) {
    journal_->traces.push_back(
        {"2026-01-0" + std::to_string(i) + "T00:00:00Z", "q" + std::to_string(i), "a"});
  }
  auto answer = get_feedback_context(state_).value();
  EXPECT_EQ(journal_->asked_limit, 5u);
  ASSERT_EQ(answer["traces"].size(), 5u);
  EXPECT_EQ(json::dump(answer["traces"][0]),
            R"({"timestamp":"2026-01-07T00:00:00Z","request":"q7","response":"a"})");
  EXPECT_EQ(answer["traces"][4]["request"], "q3");
}

TEST(AboutCommands, VersionAndEnvironment) {
  // The version is also written out in the feedback test, so a new version changes both texts.
  EXPECT_EQ(json::dump(get_app_version()), "\"2.5.42\"");
  EXPECT_EQ(json::dump(env::app_env()), R"({"productName":"Zarn","urlScheme":"zarn"})");
}

TEST(LicenseNotices, ReadsTextsAndTreatsBlankOrBrokenFilesAsMissing) {
  fixtures::TempDir temp;
  const fs::path& dir = temp.path();
  // The folder does not exist yet, and that gives two nulls, not a failure.
  EXPECT_EQ(json::dump(load_license_notices(dir / "licenses")),
            R"({"notice":null,"thirdParty":null})");
  fs::create_directory(dir / "licenses");
  // Opening the stream truncates the file, so each write replaces the earlier text.
  auto write = [&](const char* name, std::string_view text) {
    std::ofstream(dir / "licenses" / name, std::ios::binary) << text;
  };
  write("NOTICE", "\n \n\t\n");
  write("THIRD-PARTY-NOTICES.txt", "\n\nlib 1.0\n");
  // The blank NOTICE counts as missing, while the other text keeps its leading empty lines.
  EXPECT_EQ(json::dump(load_license_notices(dir / "licenses")),
            R"({"notice":null,"thirdParty":"\n\nlib 1.0\n"})");
  // The byte 0xFF cannot occur in UTF-8, so the whole file is refused although the rest of it is
  // readable.
  write("NOTICE", "bad \xff byte");
  EXPECT_FALSE(read_license_text(dir / "licenses" / "NOTICE").has_value());
  write("NOTICE", "");
  EXPECT_FALSE(read_license_text(dir / "licenses" / "NOTICE").has_value());
}

}  // namespace
}  // namespace zarn::commands::settings
