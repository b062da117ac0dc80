// Speed of the journal's hot paths on a real file holding 10,000 sessions
// and 200,000 messages: admitting a turn, recording a change, a turn's whole
// journal work, and the session list with change counts.
//
// Each case runs on two copies of the same file: arg 0 is the journal as the
// app opens it (SQLite's defaults: rollback journal, full sync on commit);
// arg 1 adds WAL with synchronous=NORMAL, for comparison only.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "app/journal/changes.hpp"
#include "app/journal/messages.hpp"
#include "app/journal/schema.hpp"
#include "app/journal/sessions.hpp"
#include "zarn-tools/base/rfc3339.hpp"
#include "zarn-tools/base/uuid.hpp"

namespace {

namespace fs = std::filesystem;
using namespace zarn;
using namespace zarn::safety::journal;

// Times journal calls against one large database that is built the first time a benchmark asks for
// it and then copied, so each of the two settings has its own file. A benchmark's argument picks
// the file; open_case opens a connection on it and creates a new session before timing starts, so
// the loops hold little but the journal calls. Rows written by one benchmark stay in the file, so
// later runs meet a slightly larger journal. A failure in setup or in a timed call ends the
// process.
constexpr int kSessions = 10'000;
constexpr int kMessagesPerSession = 20;  // 200,000 messages
constexpr int kChangesPerSession = 3;

[[noreturn]] void die(const Error& error) {
  fmt::print(stderr, "journal_bench: {}\n", error.text());
  std::exit(1);
}

// Unwraps a result or exits. Since die never returns, the value is read only when there is one,
// and it is moved out, so move-only types such as Db work too.
template <class T>
T must(Result<T> result) {
  if (!result) die(result.error());
  return std::move(*result);
}
// As a non-template, this overload is preferred for Result<void>, which has no value to move out.
inline void must(Result<void> result) {
  if (!result) die(result.error());
}

// A conversation of a few turns as the agent stores it (about 6 KB).
std::string model_state() {
  // Twelve messages, user on even i and assistant on odd, each with 450 copies of one letter from
  // 'a' to 'l'. With about 55 bytes of JSON around each text that makes 12 x 505, roughly 6 KB.
  // Plain letters need no escaping, so formatting alone gives valid JSON.
  std::string out = "[";
  for (int i = 0; i < 12; ++i) {
    if (i) out += ",";
    out += fmt::format(R"({{"role":"{}","content":[{{"type":"text","text":"{}"}}]}})",
                       i % 2 ? "assistant" : "user", std::string(450, static_cast<char>('a' + i)));
  }
  return out + "]";
}

tools::ChangeRecord sample_change() {
  // The two arrays in the recovery plan repeat the before and after values, empty and then two
  // servers. Change them together to keep the record consistent.
  return {"Set DNS servers for Wi-Fi",
          tools::ChangeTarget{tools::ChangeTarget::Setting{"dns", "Wi-Fi"}},
          tools::ChangeAction::Set,
          json::Value{{"servers", json::Value::array()}},
          json::Value{{"servers", {"1.1.1.1", "8.8.8.8"}}},
          tools::Recovery::automatic(tools::RecoveryPlan{tools::RecoveryPlan::SetValue{
              "dns", "Wi-Fi", json::Value::array(), json::Value::array({"1.1.1.1", "8.8.8.8"})}})};
}

// Builds the big file once, in one transaction, through plain inserts.
void build_fixture(const std::string& path) {
  std::ostringstream diag;
  Db db = must(schema::init_db(path, diag));
  // One commit covers all 240,000 inserts (10,000 sessions, 200,000 messages, 30,000 changes).
  // Without it each insert would be a commit of its own.
  auto tx = must(Transaction::begin(db));
  auto session = must(db.prepare(
      "INSERT INTO sessions (id, created_at, title, message_count, context_snapshot, model_state) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6)"));
  auto message = must(db.prepare(
      "INSERT INTO messages (id, session_id, role, content, timestamp) VALUES (?1, ?2, ?3, ?4, "
      "?5)"));
  auto change = must(db.prepare(
      "INSERT INTO journal (id, session_id, timestamp, tool_name, description, target, action, "
      "before, after, recovery) VALUES (?1, ?2, ?3, 'mac_set_dns', ?4, ?5, 'set', ?6, ?7, ?8)"));
  // Rendered once, outside the loops: the change rows differ only in id, session and timestamp.
  const auto record = sample_change();
  const std::string target = record.target.to_json_text();
  const std::string recovery = record.recovery.to_json_text();
  const std::string before = json::dump(record.before), after = json::dump(record.after);
  const std::string text(180, 'x');
  const std::string conversation = model_state();
  // Sessions start 400 days back and are 50 minutes apart. The last begins 9,999 x 50 minutes,
  // about 347 days, after the first, so every generated session is still older than those the
  // benchmarks create.
  auto start = rfc3339::now() - std::chrono::hours(24 * 400);
  for (int s = 0; s < kSessions; ++s) {
    const std::string id = uuid::new_v4();
    const auto created = start + std::chrono::minutes(s * 50);
    // SQLite takes no new bindings on a statement that has been stepped until it is reset. On the
    // first pass the reset changes nothing.
    session.reset();
    must(session.bind_all(id, rfc3339::format(created), fmt::format("Session {}", s),
                          kMessagesPerSession, R"({"inputTokens":1200})", conversation));
    must(session.run());
    for (int m = 0; m < kMessagesPerSession; ++m) {
      message.reset();
      // Messages are a second apart and start with the user. The changes below use seconds 0 to 2,
      // so they share timestamps with the first three messages.
      must(message.bind_all(uuid::new_v4(), id, m % 2 ? "assistant" : "user", text,
                            rfc3339::format(created + std::chrono::seconds(m))));
      must(message.run());
    }
    for (int c = 0; c < kChangesPerSession; ++c) {
      change.reset();
      must(change.bind_all(uuid::new_v4(), id, rfc3339::format(created + std::chrono::seconds(c)),
                           record.description, target, before, after, recovery));
      must(change.run());
    }
  }
  must(tx.commit());
}

// Owns the temporary folder and both files. The index into files is the benchmark argument: 0 for
// the defaults, 1 for WAL.
struct Fixture {
  fs::path dir;
  std::string files[2];
  std::string session_id;

  Fixture() {
    // mkdtemp replaces the X's in place, so it needs a writable string, and dir can be set only
    // afterwards.
    std::string pattern = (fs::temp_directory_path() / "zarn-journal-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    dir = pattern;
    files[0] = (dir / "defaults.db").string();
    files[1] = (dir / "wal.db").string();
    build_fixture(files[0]);
    // Copied after build_fixture has committed and let go of its connection, so both files start
    // with the same rows.
    fs::copy_file(files[0], files[1]);
    {
      Db db = must(Db::open(files[1], 0x2));
      // SQLite stores WAL mode in the file itself, so setting it once here holds for every later
      // connection to this copy.
      must(db.exec_batch("PRAGMA journal_mode=WAL"));
    }
    session_id = uuid::new_v4();
  }
  ~Fixture() {
    // The error_code form keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

// Built by the first caller, which is open_case before any timed loop, and destroyed at normal
// exit, which removes the folder.
Fixture& fixture() {
  static Fixture f;
  return f;
}

// A connection on the chosen copy, with a session of its own to write to.
Db open_case(int mode, std::string* session) {
  std::ostringstream diag;
  Db db = must(schema::init_db(fixture().files[mode], diag));
  // Unlike the journal mode, synchronous belongs to the connection and must be set each time one
  // is opened.
  if (mode == 1) must(db.exec_batch("PRAGMA synchronous=NORMAL"));
  *session = uuid::new_v4();
  must(sessions::create_session_record(db, *session, rfc3339::now_text()));
  return db;
}

void BM_AdmitTurn(benchmark::State& state) {
  std::string session;
  Db db = open_case(static_cast<int>(state.range(0)), &session);
  const std::string conversation = model_state();
  int count = 0;
  for (auto _ : state) {
    // Each iteration adds to the same session, with the count passed in rising by one.
    benchmark::DoNotOptimize(must(messages::accept_user_message_with_images(
        db, session, "My Wi-Fi keeps dropping every few minutes.", false,
        R"({"policyVersion":"zarn-context-v1","inputTokens":1200})", conversation, ++count, {})));
  }
}

void BM_RecordChange(benchmark::State& state) {
  std::string session;
  Db db = open_case(static_cast<int>(state.range(0)), &session);
  const auto change = sample_change();
  for (auto _ : state) {
    benchmark::DoNotOptimize(must(changes::record_change(db, session, "mac_set_dns", change)));
  }
}

// Everything a turn with one change writes: the admission, the change, one
// trace, the final answer and the new message count.
void BM_TurnJournalWork(benchmark::State& state) {
  std::string session;
  Db db = open_case(static_cast<int>(state.range(0)), &session);
  const std::string conversation = model_state();
  const auto change = sample_change();
  int count = 0;
  for (auto _ : state) {
    // The count rises twice per turn: the first turn passes 1 here and 2 at the end, the next 3
    // and 4. No transaction encloses the five calls, so the commit cost of each one is part of the
    // figure.
    must(messages::accept_user_message_with_images(db, session, "Please fix my DNS.", false,
                                                   R"({"inputTokens":1200})", conversation, ++count,
                                                   {}));
    must(changes::record_change(db, session, "mac_set_dns", change));
    must(messages::save_llm_trace(db, session, R"({"message_count":13,"tool_count":43})",
                                  R"({"content":[{"type":"text","text":"Done."}]})"));
    must(messages::save_message_with_flags(db, session, "assistant", "Done.", false, false));
    must(sessions::update_session_message_count(db, session, ++count));
  }
}

void BM_ListSessions(benchmark::State& state) {
  std::string session;
  Db db = open_case(static_cast<int>(state.range(0)), &session);
  for (auto _ : state) {
    auto listed = must(sessions::list_sessions(db));
    // Guards against timing a shortened list. The size may exceed 10,000, because every open_case
    // call adds a session.
    if (listed.size() < kSessions) std::abort();
    benchmark::DoNotOptimize(listed);
  }
}

void configure(benchmark::internal::Benchmark* b) {
  // Runs each case on both files, five times each, and reports only the aggregates over the
  // repetitions.
  b->Arg(0)->Arg(1)->Repetitions(5)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_AdmitTurn)->Apply(configure);
BENCHMARK(BM_RecordChange)->Apply(configure);
BENCHMARK(BM_TurnJournalWork)->Apply(configure);
BENCHMARK(BM_ListSessions)->Apply(configure);

}  // namespace
