#include "zarn-tools/policy/line/work_budget.hpp"

#include <gtest/gtest.h>

#include <malloc.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <new>

#include "zarn-tools/policy/allow/planner.hpp"
#include "zarn-tools/policy/limits/delete_deny.hpp"
#include "zarn-tools/policy/limits/hard_refusals.hpp"
#include "zarn-tools/policy/line/command_walk.hpp"
#include "zarn-tools/policy/read/sensitive_command.hpp"
#include "zarn-tools/testing/command_corpus.hpp"
#include "zarn-tools/testing/hostile_lines.hpp"

// The heap work of the code under test, counted on this thread while a
// Tally is open: how many blocks it takes and the most it holds at once.
// Counting, not timing, so a shape that escapes the budget fails here on
// every machine.
namespace {
thread_local bool tallying = false;
thread_local std::uint64_t tally_blocks = 0;
thread_local std::uint64_t tally_live = 0;
thread_local std::uint64_t tally_peak = 0;
}  // namespace

void* operator new(std::size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  if (tallying) {
    ++tally_blocks;
    tally_live += malloc_usable_size(p);
    tally_peak = std::max(tally_peak, tally_live);
  }
  return p;
}
void operator delete(void* p) noexcept {
  if (p != nullptr && tallying) tally_live -= std::min(tally_live, malloc_usable_size(p));
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace zarn::tools::work_budget {
namespace {

struct Tally {
  Tally() {
    tally_blocks = tally_live = tally_peak = 0;
    tallying = true;
  }
  ~Tally() { tallying = false; }
  std::uint64_t blocks() const { return tally_blocks; }
  std::uint64_t peak_bytes() const { return tally_peak; }
};

using shell_policy::Os;

TEST(WorkBudget, StaysSpentOnceItRunsOut) {
  Budget budget(10);
  EXPECT_TRUE(budget.spend(4));
  EXPECT_TRUE(budget.spend(6));
  EXPECT_FALSE(budget.spend(1));
  EXPECT_TRUE(budget.spent());
  EXPECT_FALSE(budget.spend(0));
  EXPECT_EQ(budget.used(), 10u);
}

// A question asked inside another spends from the outer one's budget; the
// next judgement starts afresh.
TEST(WorkBudget, QuestionsInsideAJudgementShareItsBudget) {
  {
    Judgement outer;
    ASSERT_TRUE(spend(kLineUnits - 1));
    {
      Judgement inner;
      EXPECT_FALSE(spend(2));
    }
    EXPECT_TRUE(spent());
  }
  Judgement next;
  EXPECT_FALSE(spent());
  EXPECT_TRUE(spend(kLineUnits));
}

// The questions asked about one line in turn: once one has run the budget
// out, the next starts spent and refuses it without reading it again; an
// ordinary line, or another line, starts afresh.
TEST(WorkBudget, ALineThatRanItOutStartsSpentForTheNextQuestion) {
  const std::string hostile = testing::hostile::crontab_table(kMaxLineBytes);
  EXPECT_EQ(safety::hard_denied(hostile, "/home/rosa"), refusal());
  {
    Judgement again(hostile);
    EXPECT_TRUE(spent());
  }
  EXPECT_TRUE(delete_deny::deletion_violation(hostile, Os::MacOs).has_value());
  EXPECT_FALSE(shell_policy::is_look_only(hostile, Os::MacOs));
  {
    Judgement other(hostile.substr(0, hostile.size() - 1));
    EXPECT_FALSE(spent());
  }
  EXPECT_TRUE(shell_policy::is_look_only("ls -la ~/Library/Caches", Os::MacOs));
}

// The questions the app asks about a line inside one judgement read it
// once and share the budget: a later question pays only for its own
// checks, and once one has run the budget out the rest refuse at once.
TEST(WorkBudget, TheQuestionsOfOneJudgementReadTheLineOnce) {
  const std::string line = "cd ~/Library/Caches && ls -la | grep -i zoom; du -sh ~/Downloads";
  {
    Judgement judgement(line);
    const auto first = command_walk::walked(line);
    EXPECT_EQ(command_walk::walked(line), first);
    EXPECT_NE(command_walk::walked(line + " "), first);
  }
  EXPECT_NE(command_walk::walked(line), command_walk::walked(line));

  std::uint64_t alone = 0, after = 0;
  {
    Judgement judgement;
    EXPECT_FALSE(delete_deny::deletion_violation(line, Os::MacOs).has_value());
    alone = current().used();
  }
  {
    Judgement judgement(line);
    EXPECT_FALSE(safety::hard_denied(line, "/home/rosa").has_value());
    const std::uint64_t before = current().used();
    EXPECT_FALSE(delete_deny::deletion_violation(line, Os::MacOs).has_value());
    after = current().used() - before;
  }
  EXPECT_LT(after, alone);

  const std::string hostile = testing::hostile::folder_changes(kMaxLineBytes);
  Judgement judgement(hostile);
  EXPECT_EQ(safety::hard_denied(hostile, "/home/rosa"), refusal());
  EXPECT_EQ(delete_deny::deletion_violation(hostile, Os::MacOs), refusal());
  EXPECT_EQ(sensitive::command_violation_depth(hostile, 0), refusal());
  EXPECT_FALSE(shell_policy::is_look_only(hostile, Os::MacOs));
}

// Every question the app asks about a line, each as its own judgement.
struct Question {
  std::string_view name;
  std::function<bool(const std::string&)> refuses;  // refused, or not judged harmless
};
const Question kQuestions[] = {
    {"hard limits",
     [](const std::string& l) { return safety::hard_denied(l, "/home/rosa").has_value(); }},
    {"deletion",
     [](const std::string& l) {
       return delete_deny::deletion_violation(l, Os::MacOs).has_value();
     }},
    {"credential stores",
     [](const std::string& l) { return sensitive::command_violation_depth(l, 0).has_value(); }},
    {"plan",
     [](const std::string& l) {
       return shell_policy::plan_execution_with_admin_prompt(l, Os::MacOs,
                                                             shell_policy::english_admin_prompt())
           .refusal.has_value();
     }},
    {"look-only", [](const std::string& l) { return !shell_policy::is_look_only(l, Os::MacOs); }},
};

// What one question spends on `line`, counted in the judgement it opens.
std::uint64_t units_of(const Question& q, const std::string& line) {
  Judgement judgement;
  q.refuses(line);
  return current().used();
}

// Ordinary support lines are nowhere near the budget: a hostile shape, not
// a long ordinary line, is what runs it out.
TEST(WorkBudget, OrdinaryLinesSpendAFractionOfIt) {
  for (const auto& line : testing::command_corpus())
    for (const auto& q : kQuestions) {
      SCOPED_TRACE(std::string(q.name) + ": " + line);
      EXPECT_LT(units_of(q, line), kLineUnits / 50);
    }
  // A long here-document of ordinary commands, read once.
  const std::string script = testing::hostile::ordinary_script(120 * 1024);
  for (const auto& q : kQuestions) {
    SCOPED_TRACE(q.name);
    EXPECT_LT(units_of(q, script), kLineUnits / 2);
  }
  // A script that sets its log file anew before each block it logs: each
  // write to the variable is judged once, not once per value per write.
  std::string logged;
  while (logged.size() < 120 * 1024) logged += "LOG=/tmp/s-$(date +%F).log\nuptime >> \"$LOG\"\n";
  for (const auto& q : kQuestions) {
    SCOPED_TRACE(q.name);
    EXPECT_LT(units_of(q, logged), kLineUnits / 2);
  }
  // And every question asked in turn in one judgement, as the app asks them.
  {
    Judgement judgement(script);
    for (const auto& q : kQuestions) EXPECT_FALSE(q.refuses(script) && spent()) << q.name;
    EXPECT_LT(current().used(), kLineUnits / 2);
  }
  // A report function of a few KB called for each of 150 apps: each call
  // walks its body again, which must not cost the script its reading.
  std::string report = "report() {\n";
  for (int i = 0; i < 25; ++i)
    report += "  echo \"section " + std::to_string(i) +
              ": $1\"; ls -la \"/Applications/$1.app/Contents\" 2>/dev/null | head -5; du -sh "
              "\"$HOME/Library/Caches/$1\" 2>/dev/null;\n";
  report += "}\nfor a in";
  for (int i = 0; i < 150; ++i) report += " App" + std::to_string(i);
  report += "; do report \"$a\"; done\n";
  Judgement judgement(report);
  for (const auto& q : kQuestions) EXPECT_FALSE(q.refuses(report) && spent()) << q.name;
}

// The work a walk hands the checks (commands and their words, copies under
// each folder and each program name a pattern may be) is counted from the
// budget: whatever the shape, it stays within the budget's units.
TEST(WorkBudget, WhatTheWalkHandsOnStaysWithinTheBudget) {
  static constexpr std::string_view kNames[] = {"rm", "dd", "wipefs", "shred", "cp", "mkfs"};
  for (const auto& shape : testing::hostile_shapes()) {
    SCOPED_TRACE(shape.name);
    const std::string line = shape.make(kMaxLineBytes - 1024);
    Judgement judgement;
    const auto walked = command_walk::walk(line);
    std::uint64_t handed = 0;
    for (const auto& c : command_walk::with_pattern_names(walked.as_run(), kNames))
      handed += 1 + c.args.size() + c.redirects.size();
    EXPECT_LE(handed, kLineUnits);
  }
}

// Every hostile shape at the longest line read, asked each question: the
// heap blocks it takes and the memory it holds at once stay within what the
// budget pays for, whether the line is judged or refused as too involved.
// Work that escapes the budget (a pattern read again for every row of the
// credential tables, a copy of every guessed command) fails here.
TEST(WorkBudget, HostileShapesAtTheLongestLineStayWithinTheBudgetsWork) {
  constexpr std::uint64_t kMostBlocks = kLineUnits;
  // The goal for a whole judgement is 64 MB on one core.
  constexpr std::uint64_t kMostBytes = std::uint64_t{64} << 20;
  for (const auto& shape : testing::hostile_shapes()) {
    const std::string line = shape.make(kMaxLineBytes);
    ASSERT_FALSE(too_long(line).has_value()) << shape.name;
    for (const auto& q : kQuestions) {
      SCOPED_TRACE(std::string(shape.name) + ", " + std::string(q.name));
      Judgement judgement;
      std::uint64_t blocks = 0, bytes = 0;
      {
        Tally tally;
        q.refuses(line);
        blocks = tally.blocks();
        bytes = tally.peak_bytes();
      }
      EXPECT_LE(blocks, kMostBlocks);
      EXPECT_LE(bytes, kMostBytes);
    }
  }
}

// The grammar's own work is counted too: text it would read again and again
// (subscripts left open), whose error recovery or waiting here-document
// bodies cost it the square of their number, or whose error recovery keeps
// many readings alive at once, runs the budget out and is refused as too
// involved by every question, at once. The commonest support lines, a
// redirected pipeline a line each, are read whole.
TEST(WorkBudget, TheGrammarsOwnWorkIsCounted) {
  for (auto* make : {testing::hostile::open_subscripts, testing::hostile::open_expansions,
                     testing::hostile::waiting_here_documents, testing::hostile::function_keywords,
                     testing::hostile::background_jobs, testing::hostile::empty_pipeline_stages,
                     testing::hostile::quoted_closing_brackets, testing::hostile::open_pipeline}) {
    const std::string line = make(kMaxLineBytes);
    SCOPED_TRACE(line.substr(0, 12));
    Judgement judgement(line);
    EXPECT_EQ(safety::hard_denied(line, "/home/rosa"), refusal());
    EXPECT_EQ(delete_deny::deletion_violation(line, Os::MacOs), refusal());
    EXPECT_EQ(sensitive::command_violation_depth(line, 0), refusal());
  }
  // A pipeline left open costs the parser the square of its stages in one
  // step no budget stops: past a thousand stages it is too involved before
  // it is read, even where the budget would last.
  std::string open_pipe;
  for (int i = 0; i < 1001; ++i) open_pipe += i % 2 ? "a | " : "\\|| ";  // `\|` is a word
  {
    Judgement judgement(open_pipe);
    EXPECT_TRUE(delete_deny::deletion_violation(open_pipe, Os::MacOs).has_value());
    EXPECT_TRUE(spent());
  }
  std::string lines;
  while (lines.size() < 120 * 1024)
    lines += "dmesg 2>/dev/null | grep -i -E 'error|fail' | tail -20 || true\nps aux 2>&1 |\n sort | head\n";
  Judgement judgement(lines);
  EXPECT_EQ(safety::hard_denied(lines, "/home/rosa"), std::nullopt);
  EXPECT_EQ(delete_deny::deletion_violation(lines, Os::MacOs), std::nullopt);
  EXPECT_FALSE(spent());
}

// Every question answers every shape of line; one that runs the budget out
// is refused by each, and is never taken for a line that only looks. A line
// past the longest one read is refused by each before any work.
TEST(WorkBudget, EveryQuestionRefusesALineThatRunsItOut) {
  for (const auto& shape : testing::hostile_shapes()) {
    const std::string line = shape.make(16 * 1024);
    SCOPED_TRACE(shape.name);
    for (const auto& q : kQuestions) {
      Judgement judgement;
      const bool refused = q.refuses(line);
      if (spent()) EXPECT_TRUE(refused) << q.name;
    }
    EXPECT_FALSE(shell_policy::is_look_only(line, Os::MacOs));
    if (auto hard = safety::hard_denied(line, "/home/rosa"))
      EXPECT_TRUE(hard->starts_with("Refused: "));
  }
  const std::string long_ls = "ls " + std::string(kMaxLineBytes, 'x');
  ASSERT_TRUE(too_long(long_ls).has_value());
  EXPECT_EQ(safety::hard_denied(long_ls, "/home/rosa"), too_long(long_ls));
  EXPECT_EQ(delete_deny::deletion_violation(long_ls, Os::MacOs), too_long(long_ls));
  EXPECT_EQ(sensitive::command_violation_depth(long_ls, 0), too_long(long_ls));
  EXPECT_EQ(shell_policy::plan_execution_with_admin_prompt(long_ls, Os::MacOs,
                                                           shell_policy::english_admin_prompt())
                .refusal,
            too_long(long_ls));
  EXPECT_FALSE(shell_policy::is_look_only(long_ls, Os::MacOs));
}

}  // namespace
}  // namespace zarn::tools::work_budget
