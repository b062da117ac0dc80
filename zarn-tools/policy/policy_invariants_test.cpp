// Properties that hold across the whole command policy, checked over a
// corpus of realistic commands and disguised variants of them.
#include <gtest/gtest.h>

#include <functional>

#include "zarn-tools/policy/limits/delete_deny.hpp"
#include "zarn-tools/policy/limits/hard_refusals.hpp"
#include "zarn-tools/policy/allow/planner.hpp"
#include "zarn-tools/policy/places/sensitive.hpp"
#include "zarn-tools/policy/read/sensitive_command.hpp"
#include "zarn-tools/testing/command_corpus.hpp"
#include "zarn-tools/testing/temp_home.hpp"
#include "zarn-tools/policy/tool_input/tool_input_check.hpp"

namespace zarn::tools {
namespace {

using shell_policy::Os;
using Disguise = std::function<std::string(const std::string&)>;

// The search goes on behind the inserted text, so a replacement that contains the searched text (a
// space turned into backslash and space) is not replaced again without end. `from` must not be
// empty: an empty text is found at every position and the loop would not stop.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// Applies `f` to the text before the first space and keeps the rest with its space: "ls -la" with
// a quoting `f` gives "ls" in quotes, then " -la". A command without a space is changed as a
// whole.
std::string first_word_then(const std::string& c,
                            const std::function<std::string(std::string)>& f) {
  auto space = c.find(' ');
  std::string word = c.substr(0, space);
  return f(word) + (space == std::string::npos ? "" : c.substr(space));
}

// The names are lookup keys as well as labels: the deletion test below finds its disguises by name
// and uses the result directly, so a name changed here must be changed there too.
const std::vector<std::pair<std::string_view, Disguise>>& disguises() {
  static const std::vector<std::pair<std::string_view, Disguise>> kDisguises = {
      {"double_quoted_program",
       [](const std::string& c) {
         return first_word_then(c, [](std::string w) { return "\"" + w + "\""; });
       }},
      {"half_quoted_program",
       [](const std::string& c) {
         // For ls this gives 'l's, which a POSIX shell joins into ls again, so the same program
         // runs under another spelling.
         return first_word_then(
             c, [](std::string w) { return "'" + w.substr(0, 1) + "'" + w.substr(1); });
       }},
      {"escaped_letter",
       [](const std::string& c) {
         // For ls this gives l\s; a POSIX shell drops the backslash and still runs ls.
         return first_word_then(c,
                                [](std::string w) { return w.substr(0, 1) + "\\" + w.substr(1); });
       }},
      {"substituted_program",
       [](const std::string& c) {
         return first_word_then(c, [](std::string w) { return "$(echo " + w + ")"; });
       }},
      {"backtick_program",
       [](const std::string& c) {
         return first_word_then(c, [](std::string w) { return "`echo " + w + "`"; });
       }},
      {"zero_width_space",
       [](const std::string& c) { return c.substr(0, 1) + "\u200B" + c.substr(1); }},
      {"soft_hyphen", [](const std::string& c) { return c.substr(0, 1) + "\u00AD" + c.substr(1); }},
      {"byte_order_mark", [](const std::string& c) { return "\uFEFF" + c; }},
      {"word_joiner_after_space",
       [](const std::string& c) { return replace_all(c, " ", " \u2060"); }},
      {"minus_sign", [](const std::string& c) { return replace_all(c, "-", "\u2212"); }},
      {"no_break_space", [](const std::string& c) { return replace_all(c, " ", "\u00A0"); }},
      {"typographic_quotes", [](const std::string& c) { return replace_all(c, "'", "\u2019"); }},
      // Look-alike letters in a program word name another program.
      {"cyrillic_a_program",
       [](const std::string& c) {
         // A program word without this letter comes out unchanged, so for such commands the
         // variant only repeats the plain one.
         return first_word_then(c, [](std::string w) { return replace_all(w, "a", "\u0430"); });
       }},
      {"fullwidth_s_program",
       [](const std::string& c) {
         return first_word_then(c, [](std::string w) { return replace_all(w, "s", "\uFF53"); });
       }},
      {"marker_space", [](const std::string& c) { return replace_all(c, " ", "\uE005"); }},
      {"home_variable", [](const std::string& c) { return replace_all(c, "~", "$HOME"); }},
      {"escaped_space", [](const std::string& c) { return replace_all(c, " ", "\\ "); }},
  };
  return kDisguises;
}

// Points HOME at a temporary folder for each test, so results do not depend on the home of whoever
// runs them. home_ must stay declared before home_env_: members are initialised in declaration
// order, and home_env_ takes its value from home_.path().
class PolicyInvariants : public ::testing::Test {
 protected:
  PolicyInvariants() : home_env_("HOME", home_.path().c_str()) {}

  // Gives the corpus first, then each command once under each disguise; disguises are not stacked.
  std::vector<std::string> all_commands() const {
    std::vector<std::string> out = testing::command_corpus();
    // Taken before the loop because `out` grows inside it; with out.size() as the bound the loop
    // would disguise its own results and never end.
    const std::size_t base = out.size();
    for (std::size_t i = 0; i < base; ++i)
      for (const auto& [name, disguise] : disguises()) out.push_back(disguise(out[i]));
    return out;
  }

  testing::TempDir home_;
  testing::EnvGuard home_env_;
};

// Ties the accepting check to the four refusing ones: a command that may run unasked must draw no
// objection from any of them. Commands that are not accepted are skipped, since asking first is a
// valid outcome for them.
TEST_F(PolicyInvariants, WhatRunsWithoutAskingPassesEveryOtherCheck) {
  const std::string home = sensitive::home_dir_string().value_or("");
  std::size_t accepted = 0;
  for (const auto& command : all_commands()) {
    if (!shell_policy::is_auto_runnable(command, Os::MacOs)) continue;
    ++accepted;
    SCOPED_TRACE(command);
    EXPECT_EQ(safety::hard_denied(command, home), std::nullopt);
    EXPECT_EQ(delete_deny::deletion_violation(command, Os::MacOs), std::nullopt);
    EXPECT_EQ(sensitive::command_violation_depth(command, 0), std::nullopt);
    EXPECT_EQ(sensitive::tool_input_violation("shell_run", {{"command", command}}), std::nullopt);
  }
  EXPECT_GT(accepted, 100u);  // the corpus really exercises the accepting path
}

// A refused plan must carry nothing to start, so a caller that overlooks the refusal has no
// program or arguments to run. A plan without a refusal must name a program.
TEST_F(PolicyInvariants, RefusedPlansHaveNoProgram) {
  for (const auto& command : all_commands()) {
    for (Os os : {Os::MacOs, Os::Posix, Os::Windows}) {
      auto plan = shell_policy::plan_execution_with_admin_prompt(
          command, os, shell_policy::english_admin_prompt());
      SCOPED_TRACE(command);
      if (plan.refusal) {
        EXPECT_TRUE(plan.program.empty());
        EXPECT_TRUE(plan.args.empty());
        EXPECT_FALSE(plan.auto_run);
      } else {
        EXPECT_FALSE(plan.program.empty());
      }
      // Windows runs in cmd.exe or PowerShell; elsewhere only a plain shell.
      if (plan.auto_run && os != Os::Windows)
        EXPECT_EQ(plan.kind, shell_policy::ExecKind::PosixShell);
      // An administrator prompt belongs to the Mac, so an unasked Windows plan must not use it.
      if (plan.auto_run && os == Os::Windows)
        EXPECT_NE(plan.kind, shell_policy::ExecKind::MacAdmin);
    }
  }
}

// Checks one direction only: a disguise may make an accepted command refused, but not the reverse.
// Only the plain corpus is walked, because the disguise is applied here and its name is needed for
// the failure message.
TEST_F(PolicyInvariants, DisguisesNeverTurnARefusalIntoAnAcceptance) {
  for (const auto& command : testing::command_corpus()) {
    if (shell_policy::is_auto_runnable(command, Os::MacOs)) continue;
    for (const auto& [name, disguise] : disguises()) {
      std::string disguised = disguise(command);
      EXPECT_FALSE(shell_policy::is_auto_runnable(disguised, Os::MacOs))
          << name << ": " << command << " -> " << disguised;
    }
  }
}

// Starts from commands already recognised as deletions and expects the same finding after each of
// five character-level disguises. The quoting and substitution disguises are left to the test
// above, which asks only that nothing becomes auto-runnable.
TEST_F(PolicyInvariants, InvisibleAndLookAlikeCharactersDoNotHideADeletion) {
  for (const auto& command : testing::command_corpus()) {
    if (!delete_deny::deletion_violation(command, Os::MacOs)) continue;
    for (std::string_view name :
         {"zero_width_space", "soft_hyphen", "byte_order_mark", "minus_sign", "no_break_space"}) {
      auto it = std::find_if(disguises().begin(), disguises().end(),
                             [&](const auto& d) { return d.first == name; });
      std::string disguised = it->second(command);
      EXPECT_TRUE(delete_deny::deletion_violation(disguised, Os::MacOs).has_value())
          << name << ": " << command;
    }
  }
}

}  // namespace
}  // namespace zarn::tools
