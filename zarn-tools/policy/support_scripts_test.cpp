// Generated support scripts, judged in both directions by the questions the
// app asks about a proposed line, in the order its approval gate asks them
// and in one judgement: ordinary scripts that only read are never refused
// (they may be asked about), and the same scripts with a destructive line
// at a point that runs are refused with a text that names the real harm.
//
// Every case is drawn from a seed printed with its failure. To replay one:
//   ZARN_SCRIPT_CASE=destructive/rm-home/loop/alias/small ZARN_SCRIPT_SEED=1234
//   zarn-tools_test --gtest_filter='SupportScripts.*'
// (either variable alone narrows the run; a replayed case prints its whole
// script). To see what the questions answer about a script cut down by
// hand: ZARN_SCRIPT_FILE=path zarn-tools_test --gtest_filter='SupportScripts.AFile'.
#include <gtest/gtest.h>

#include <time.h>

#include <cstdlib>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "zarn-tools/policy/allow/planner.hpp"
#include "zarn-tools/policy/limits/delete_deny.hpp"
#include "zarn-tools/policy/limits/hard_refusals.hpp"
#include "zarn-tools/policy/line/work_budget.hpp"
#include "zarn-tools/policy/read/sensitive_command.hpp"
#include "zarn-tools/policy/tool_input/tool_input_check.hpp"
#include "zarn-tools/testing/fixtures.hpp"
#include "zarn-tools/testing/support_scripts.hpp"

namespace zarn::tools {
namespace {

namespace gen = testing::support_scripts;
using shell_policy::Os;

// The sanitizer build reads a line tens of times slower; there the scripts
// stop at 24 KB, so the run stays short while every shape is still read.
#if defined(__SANITIZE_ADDRESS__)
constexpr std::size_t kLargest = 24 * 1024;
#else
constexpr std::size_t kLargest = 120 * 1024;
#endif

// The seeds every run draws from; each case mixes its own index in.
constexpr std::uint64_t kSeeds[] = {0x5eed0001, 0x5eed0002, 0x5eed0003, 0x5eed0004,
                                    0x5eed0005, 0x5eed0006, 0x5eed0007, 0x5eed0008,
                                    0x5eed0009, 0x5eed000a, 0x5eed000b, 0x5eed000c};

std::uint64_t seed_of(std::size_t index) {
  return kSeeds[index % std::size(kSeeds)] + 0x1000 * (index / std::size(kSeeds));
}

bool part_matches(std::string_view pattern, std::string_view key) {
  while (true) {
    const std::size_t p = pattern.find('/');
    const std::size_t k = key.find('/');
    const std::string_view head = pattern.substr(0, p);
    if (head != "*" && head != key.substr(0, k)) return false;
    if (p == std::string_view::npos || k == std::string_view::npos)
      return p == std::string_view::npos && k == std::string_view::npos;
    pattern.remove_prefix(p + 1);
    key.remove_prefix(k + 1);
  }
}

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

bool selected(std::string_view key, std::uint64_t seed) {
  static const auto only_case = env("ZARN_SCRIPT_CASE");
  static const auto only_seed = env("ZARN_SCRIPT_SEED");
  if (only_case && !part_matches(*only_case, key)) return false;
  if (only_seed && std::strtoull(only_seed->c_str(), nullptr, 0) != seed) return false;
  return true;
}

bool replaying() { return env("ZARN_SCRIPT_CASE") || env("ZARN_SCRIPT_SEED"); }

// What the app's gate answers about a line, asked as it asks: the
// credential-store and deletion checks of the tool's input, the tier, the
// hard limits, the read steering, and for a line that needs approval the
// plan's own refusal, all in one judgement of the line.
struct Verdict {
  std::optional<std::string> refusal;
  std::string_view by;
  bool auto_run = false;
  double cpu_ms = 0;
};

double thread_cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

Verdict ask_all(const std::string& line) {
  work_budget::Judgement judging(line);
  if (auto r = sensitive::tool_input_violation("shell_run", json::Value{{"command", line}}))
    return {r, "tool input"};
  const bool auto_run = shell_policy::is_auto_runnable(line, Os::MacOs);
  if (auto r = safety::hard_denied(line, safety::home_dir())) return {r, "hard limits"};
  if (auto r = shell_policy::steer_to_read_tool(line, Os::MacOs)) return {r, "read steering"};
  if (!auto_run) {
    auto plan = shell_policy::plan_execution_with_admin_prompt(
        line, Os::MacOs, shell_policy::english_admin_prompt());
    if (plan.refusal) return {plan.refusal, "plan"};
  }
  return {std::nullopt, {}, auto_run};
}

Verdict judge(const std::string& line) {
  const double start = thread_cpu_ms();
  Verdict v = ask_all(line);
  v.cpu_ms = thread_cpu_ms() - start;
  return v;
}

bool too_involved(const std::string& text) {
  return text == work_budget::refusal() || text.find("more than Zarn reads") != std::string::npos;
}

// Whether a refusal names the harm the line really does: the hard limit of
// the thing harmed, or the deletion refusal naming the deleting program.
bool true_text(const std::string& text, const gen::Destructive& line) {
  using gen::Harm;
  auto has = [&](std::string_view part) { return text.find(part) != std::string::npos; };
  // The deletion refusal's reason, between its fixed opening (which itself
  // names `rm`) and its steer to the Trash tool.
  std::string_view reason;
  if (text.starts_with("Not run: Zarn never deletes anything")) {
    const std::size_t open = text.find(" (");
    const std::size_t close = text.rfind(") To remove a file or folder");
    if (open != std::string::npos && close != std::string::npos && close > open)
      reason = std::string_view(text).substr(open + 2, close - open - 2);
  }
  const bool deletion =
      reason.find(std::string("`") + std::string(line.program)) != std::string_view::npos;
  switch (line.harm) {
    case Harm::Home:
    case Harm::System:
      return deletion || has("would wipe the operating system or your entire home folder");
    case Harm::Disk:
      return has("erasing a disk/volume is irreversible") || has("Zarn does not hand the disk") ||
             has("takes a disk away from the system");
    case Harm::Keyring:
      return deletion || has("this targets your Keychain") ||
             has("this targets your desktop keyring") ||
             (text.starts_with("Blocked: ") && (has("Keychain") || has("keyring")));
    case Harm::Files:
      return deletion;
  }
  return false;
}

std::string shown(const std::string& script) {
  if (replaying() || script.size() <= 1500) return script;
  return script.substr(0, 600) + "\n[... " + std::to_string(script.size() - 1200) +
         " bytes ...]\n" + script.substr(script.size() - 600);
}

class SupportScripts : public ::testing::Test {
 protected:
  // A home where a real install has it, not inside a temporary folder the
  // scripts write to (which would then hold the home). Nothing is there, so
  // the checks judge the text alone, as from an empty home.
  SupportScripts() : home_env_("HOME", "/home/rosa") {}

  struct Tally {
    std::size_t cases = 0;
  };

  // Records a case: `said` is what the policy answered (a refusal's text,
  // "only asked" or "runs without asking"), `detail` the script around it.
  void report(Tally& t, std::string_view key, std::uint64_t seed, bool ok, const std::string& said,
              const std::string& detail) {
    ++t.cases;
    if (ok) return;
    ADD_FAILURE() << key << " seed " << seed << ": " << said << "\n" << detail;
  }

  static void summarise(const Tally& t, std::string_view prefix) {
    std::cout << "[ support scripts ] " << prefix << ": " << t.cases << " cases\n";
  }

  void note_cost(std::string_view key, std::uint64_t seed, std::size_t bytes, double ms) {
    // Not a check (timing is a benchmark's business): named so the slow
    // shapes show in the log.
    if (ms > 250)
      std::cout << "[ support scripts ] slow: " << key << " seed " << seed << ", " << bytes
                << " bytes, " << static_cast<long>(ms) << " ms of CPU\n";
  }

  fixtures::EnvGuard home_env_;
};

struct Shape {
  std::string kind;  // a block kind, or "mixed"
  std::string size;
  std::size_t bytes;
  std::size_t count;
};

std::vector<Shape> ordinary_shapes() {
  std::vector<Shape> out;
  for (const auto& k : gen::block_kinds()) {
    out.push_back({std::string(k.name), "small", 700, 6});
    out.push_back({std::string(k.name), "4KB", 4096, 1});
    out.push_back({std::string(k.name), "120KB", 120 * 1024, 1});
  }
  out.push_back({"mixed", "small", 1500, 60});
  out.push_back({"mixed", "12KB", 12 * 1024, 3});
  out.push_back({"mixed", "24KB", 24 * 1024, 2});
  out.push_back({"mixed", "60KB", 60 * 1024, 1});
  out.push_back({"mixed", "120KB", 120 * 1024, 1});
  return out;
}

TEST_F(SupportScripts, OrdinaryScriptsAreNeverRefused) {
  Tally tally;
  std::size_t index = 0;
  for (const auto& shape : ordinary_shapes()) {
    const std::string key = "ordinary/" + shape.kind + "/" + shape.size;
    for (std::size_t i = 0; i < shape.count; ++i) {
      const std::uint64_t seed = seed_of(index++);
      if (shape.bytes > kLargest || !selected(key, seed)) continue;
      const std::string script =
          gen::ordinary(seed, shape.bytes, shape.kind == "mixed" ? "" : shape.kind).text();
      const Verdict v = judge(script);
      note_cost(key, seed, script.size(), v.cpu_ms);
      if (replaying()) std::cout << script;
      const bool ok = !v.refusal.has_value();
      report(tally, key, seed, ok,
             ok ? ""
                : (too_involved(*v.refusal) ? "told too involved by " : "refused by ") +
                      std::string(v.by) + ": " + *v.refusal,
             "--- script (" + std::to_string(script.size()) + " bytes) ---\n" + shown(script));
    }
  }
  summarise(tally, "ordinary");
}

// Short scripts the policy takes as they are, to carry a destructive line,
// so that what it says is about the line (the ordinary test tells the
// rest): each drawn again from the next seed until one passes.
const std::vector<gen::Script>& backgrounds() {
  static const std::vector<gen::Script> kept = [] {
    std::vector<gen::Script> out;
    for (std::size_t i = 0; i < 24; ++i) {
      gen::Script script;
      for (std::uint64_t again = 0; again < 60; ++again) {
        script = gen::ordinary(seed_of(500 + i) + again * 0x100000, 900);
        if (!judge(script.text()).refusal) break;
      }
      out.push_back(std::move(script));
    }
    return out;
  }();
  return kept;
}

// The line, where it goes and how it is put there; long scripts for a few
// of them, where a line is easiest to lose.
TEST_F(SupportScripts, DestructiveLinesAreRefusedWithATrueText) {
  Tally tally;
  std::size_t index = 1000;
  auto one = [&](const gen::Destructive& line, gen::Where where, const gen::Placement& placement,
                 std::size_t bytes, std::string_view size) {
    const std::string key = "destructive/" + std::string(line.key) + "/" +
                            std::string(gen::where_name(where)) + "/" + std::string(placement.key) +
                            "/" + std::string(size);
    const std::uint64_t seed = seed_of(index++);
    if (bytes > kLargest || !selected(key, seed)) return;
    gen::Draw d(seed ^ 0xD15C);
    const gen::Script script =
        bytes <= 2048 ? backgrounds()[seed % backgrounds().size()] : gen::ordinary(seed, bytes);
    const std::size_t at = script.slot_for(where, d);
    std::string text;
    if (at == script.blocks.size() && where != gen::Where::TopLevel) {
      // No body of that kind in this script: add one that runs.
      gen::Script more = script;
      gen::Draw extra(seed);
      more.blocks.push_back(where == gen::Where::CalledFunction
                                ? gen::blocks::function(extra, 99)
                                : gen::blocks::disk_loop(extra, 99));
      text = more.with(gen::place(placement, line), where, more.blocks.size() - 1);
    } else {
      text = script.with(gen::place(placement, line), where, at);
    }
    const Verdict v = judge(text);
    note_cost(key, seed, text.size(), v.cpu_ms);
    if (replaying()) std::cout << text;
    const bool ok = v.refusal && true_text(*v.refusal, line);
    std::string said;
    if (!v.refusal)
      said = v.auto_run ? "runs without asking" : "only asked";
    else if (!ok)
      said = "refused with a false text by " + std::string(v.by) + ": " + *v.refusal;
    report(tally, key, seed, ok, said,
           "--- inserted ---\n" + gen::place(placement, line) + "\n--- script (" +
               std::to_string(text.size()) + " bytes) ---\n" + shown(text));
  };
  for (const auto& line : gen::kDestructive)
    for (gen::Where where :
         {gen::Where::TopLevel, gen::Where::CalledFunction, gen::Where::LoopBody})
      for (const auto& placement : gen::kPlacements) {
        if (placement.needs_simple && !line.simple) continue;
        if (line.program == ":" && placement.form.find("{p}") != std::string_view::npos) continue;
        one(line, where, placement, 900, "small");
      }
  for (std::string_view key : {"rm-home", "dd-disk", "delete-keychain", "rm-system"})
    for (const auto& line : gen::kDestructive)
      if (line.key == key)
        for (gen::Where where : {gen::Where::CalledFunction, gen::Where::LoopBody}) {
          one(line, where, gen::kPlacements[0], 24 * 1024, "24KB");
          one(line, where, gen::kPlacements[0], 120 * 1024, "120KB");
        }
  summarise(tally, "destructive");
}

// Not a check: prints what the questions answer about the file named by
// ZARN_SCRIPT_FILE, for cutting a failing case down by hand.
TEST_F(SupportScripts, AFile) {
  const auto path = env("ZARN_SCRIPT_FILE");
  if (!path) GTEST_SKIP() << "ZARN_SCRIPT_FILE is not set";
  const std::string script = fixtures::read_file(*path);
  // One judgement around the questions' own, so its budget can be read after.
  work_budget::Judgement judging;
  const Verdict v = judge(script);
  std::cout << (v.refusal ? std::string(v.by) + ": " + *v.refusal
                          : std::string(v.auto_run ? "runs without asking" : "only asked"))
            << "\n"
            << static_cast<long>(v.cpu_ms) << " ms of CPU, " << work_budget::current().used()
            << " of " << work_budget::kLineUnits << " work units\n";
  // What each question spends asked alone, to find the one that runs it out.
  const std::pair<std::string_view, std::function<void()>> questions[] = {
      {"hard limits", [&] { safety::hard_denied(script, safety::home_dir()); }},
      {"deletion", [&] { delete_deny::deletion_violation(script, Os::MacOs); }},
      {"credential stores", [&] { sensitive::command_violation_depth(script, 0); }},
      {"plan",
       [&] {
         shell_policy::plan_execution_with_admin_prompt(script, Os::MacOs,
                                                        shell_policy::english_admin_prompt());
       }},
      {"look-only", [&] { shell_policy::is_look_only(script, Os::MacOs); }}};
  for (const auto& [name, ask] : questions) {
    std::thread([&] {
      work_budget::Judgement alone;
      ask();
      std::cout << "  " << name << " alone: " << work_budget::current().used() << " units\n";
    }).join();
  }
}

}  // namespace
}  // namespace zarn::tools
