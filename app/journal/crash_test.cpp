// A writer killed with SIGKILL in the middle of its work loses nothing it
// committed and leaves no half-written turn behind.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "app/journal/changes.hpp"
#include "app/journal/messages.hpp"
#include "app/journal/schema.hpp"
#include "app/journal/sessions.hpp"
#include "app/journal/testing/temp_dir.hpp"
#include "zarn-tools/base/rfc3339.hpp"

namespace zarn::safety::journal {
namespace {

using testing::scalar;

// Child: admits turns and records changes without end, reporting on `out`
// every row it has committed ("S session", "M session message", "C change").
[[noreturn]] void write_forever(const std::string& path, int out, int round) {
  std::ostringstream quiet;
  auto db = schema::init_db(path, quiet);
  // _exit skips the exit handlers and buffered output inherited from the parent through fork. Each
  // failing step has its own code.
  if (!db) _exit(3);
  auto report = [out](const std::string& line) {
    std::string text = line + "\n";
    // Unbuffered, one call per line: a line that was reported is already in the pipe when the kill
    // arrives. A short write counts as failure.
    if (write(out, text.data(), text.size()) != static_cast<ssize_t>(text.size())) _exit(4);
  };
  const tools::ChangeRecord change{"Moved a file",
                                   tools::ChangeTarget{tools::ChangeTarget::File{"/tmp/a"}},
                                   tools::ChangeAction::Moved,
                                   json::Value{{"path", "/tmp/a"}},
                                   json::Value{{"path", "/tmp/b"}},
                                   tools::Recovery::guided()};
  for (int i = 0;; ++i) {
    // The rounds share one database file, so the round number keeps session ids from colliding.
    const std::string session = fmt::format("r{}-s{}", round, i);
    if (!sessions::create_session_record(*db, session, rfc3339::now_text())) _exit(5);
    // Reports come after the call has returned, never before, so each reported row must survive. A
    // kill between the two leaves a row nobody reported, which the parent does not count as an
    // error.
    report("S " + session);
    // The model state repeats the message text ("turn 7" in both), which lets the parent's last
    // query match a session's state with its message.
    auto message = messages::accept_user_message_with_images(
        *db, session, fmt::format("turn {}", i), false, "{\"inputTokens\":1}",
        fmt::format(R"([{{"role":"user","content":"turn {}"}}])", i), 1, {});
    if (!message) _exit(6);
    report("M " + session + " " + *message);
    auto id = changes::record_change(*db, session, "mac_move_file", change);
    if (!id) _exit(7);
    report("C " + *id);
  }
}

TEST(JournalCrashSafety, KilledWriterLosesNoCommittedRowAndNoTurnIsHalfWritten) {
  testing::TempDir dir;
  // Shared by all rounds, as are the id sets: each later round also reopens a file left by a kill
  // and checks the earlier rounds' rows again.
  const std::string path = dir.file("journal.db");
  std::set<std::string> sessions_seen, messages_seen, changes_seen;
  // A turn reports three lines, so 25, 40 and 61 stop the reading after 8, 13 and 20 whole turns
  // plus one session line. The extra delays then shift the kill to other points of the work.
  constexpr int kLinesBeforeKill[] = {25, 40, 61};
  constexpr int kExtraDelayUs[] = {0, 3000, 11000};
  for (int round = 0; round < 3; ++round) {
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(pipe_fds[0]);
      write_forever(path, pipe_fds[1], round);
    }
    // The parent must drop its copy of the write end, or the reading loop after the kill would
    // never see end of file.
    close(pipe_fds[1]);
    FILE* in = fdopen(pipe_fds[0], "r");
    char line[512];
    int lines = 0;
    auto take = [&](const std::string& text) {
      std::istringstream fields(text);
      std::string kind, first, second;
      fields >> kind >> first >> second;
      if (kind == "S") sessions_seen.insert(first);
      // An "M" line carries the session first and the message id second.
      if (kind == "M") messages_seen.insert(second);
      if (kind == "C") changes_seen.insert(first);
    };
    while (lines < kLinesBeforeKill[round] && fgets(line, sizeof line, in)) {
      take(line);
      ++lines;
    }
    ASSERT_EQ(lines, kLinesBeforeKill[round]) << "writer stopped early";
    usleep(kExtraDelayUs[round]);
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    // Tells a death by signal from a writer that had already left through one of its own exit
    // codes.
    ASSERT_TRUE(WIFSIGNALED(status));
    while (fgets(line, sizeof line, in)) take(line);  // reported before it died
    fclose(in);

    SCOPED_TRACE(round);
    std::ostringstream diag;
    // Opening the file again lets SQLite recover whatever the kill interrupted, before anything is
    // checked.
    auto db = schema::init_db(path, diag);
    ASSERT_TRUE(db) << db.error().text();
    EXPECT_EQ(scalar(*db, "PRAGMA integrity_check"), "ok");
    for (const auto& id : sessions_seen) {
      EXPECT_EQ(scalar(*db, "SELECT count(*) FROM sessions WHERE id = '" + id + "'"), "1") << id;
    }
    for (const auto& id : messages_seen) {
      EXPECT_EQ(scalar(*db, "SELECT count(*) FROM messages WHERE id = '" + id + "'"), "1") << id;
    }
    for (const auto& id : changes_seen) {
      EXPECT_EQ(scalar(*db, "SELECT count(*) FROM journal WHERE id = '" + id + "'"), "1") << id;
    }
    // A turn is its message and the session's new state together, or neither.
    EXPECT_EQ(scalar(*db,
                     "SELECT count(*) FROM sessions s WHERE (s.message_count = 1) != EXISTS "
                     "(SELECT 1 FROM messages m WHERE m.session_id = s.id) OR (s.message_count = 1 "
                     "AND s.model_state NOT LIKE '%' || (SELECT content FROM messages m WHERE "
                     "m.session_id = s.id) || '%')"),
              "0");
  }
  // Guards against checks that pass over empty sets. The counted lines alone bring 8 + 13 + 20 =
  // 41 changes.
  EXPECT_GT(changes_seen.size(), 10u);
}

}  // namespace
}  // namespace zarn::safety::journal
