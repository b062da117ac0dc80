// Speed of planning a proposed shell command (with the auto-run decision)
// over a corpus of realistic commands. HOME and the current folder point at
// empty folders, so recursive searches find no tree to walk.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "zarn-tools/policy/allow/planner.hpp"
#include "zarn-tools/policy/limits/delete_deny.hpp"
#include "zarn-tools/policy/limits/hard_refusals.hpp"
#include "zarn-tools/policy/line/work_budget.hpp"
#include "zarn-tools/policy/places/fs_lookup.hpp"
#include "zarn-tools/policy/read/sensitive_command.hpp"
#include "zarn-tools/testing/command_corpus.hpp"
#include "zarn-tools/testing/hostile_lines.hpp"
#include "zarn-tools/testing/temp_home.hpp"

namespace {

using namespace zarn::tools;

struct Setup {
  testing::TempDir home;
  testing::EnvGuard home_env{"HOME", home.path().c_str()};
  fs_lookup::Scoped cwd{{[dir = home.path().string()] { return std::optional<std::string>(dir); },
                         [](const std::string&) { return false; }}};
  std::vector<std::string> corpus = testing::command_corpus();
};

// Shapes of the shell grammar's structure at length: deep nesting, many
// loops and definitions, long argument lists. Read in linear time, each
// within the judgement's budget.
std::string nested_arithmetic(std::size_t bytes) {
  const std::size_t pairs = (bytes - 16) / 4;
  return "echo $(( " + std::string(pairs, '(') + "1" + std::string(pairs, ')') + " ))";
}
std::string nested_groups(std::size_t bytes) {
  const std::size_t pairs = (bytes - 16) / 5;
  std::string line;
  for (std::size_t i = 0; i < pairs; ++i) line += "{ ";
  line += "rm -rf x; ";
  for (std::size_t i = 0; i < pairs; ++i) line += "}; ";
  return line;
}
std::string nested_functions(std::size_t bytes) {
  std::string open, close;
  for (std::size_t i = 0; open.size() + close.size() + 32 < bytes; ++i) {
    open += "f" + std::to_string(i) + "() { ";
    close += "}; ";
  }
  return open + "rm -rf x; " + close + "f0";
}
std::string one_value_loops(std::size_t bytes) {
  return testing::hostile::repeat(bytes, "", "", [](std::size_t i) {
    return "for d in /Users/rosa/d" + std::to_string(i) + "; do ls -ld \"$d\"; done; ";
  });
}
std::string loops_calling_a_function(std::size_t bytes) {
  return testing::hostile::repeat(
      bytes, "chk() { ls -ld \"/Applications/$1\" 2>/dev/null; }; ", "", [](std::size_t i) {
        const std::string n = std::to_string(i);
        return "for app in Safari" + n + " Mail" + n + "; do chk \"$app\"; done; ";
      });
}
std::string many_paths(std::size_t bytes) {
  return testing::hostile::repeat(bytes, "ls -la", "", [](std::size_t i) {
    return " /Users/rosa/Documents/p" + std::to_string(i);
  });
}
std::string body_called_often(std::size_t bytes) {
  std::string line = "f() { ";
  while (line.size() < bytes / 2) line += "ls -la /tmp/a \"$1\"; ";
  line += "}; ";
  for (std::size_t i = 0; line.size() + 12 < bytes; ++i)
    line += "f x" + std::to_string(i % 100) + "; ";
  return line;
}
// The same with a body whose commands all differ, so that nothing about a
// call is cheaper for its commands being alike.
std::string varied_body_called_often(std::size_t bytes) {
  std::string line = "f() { ";
  for (std::size_t i = 0; line.size() < bytes / 2; ++i)
    line += "ls -la /tmp/a" + std::to_string(i) + " \"$1\"; ";
  line += "}; ";
  for (std::size_t i = 0; line.size() + 12 < bytes; ++i)
    line += "f x" + std::to_string(i % 100) + "; ";
  return line;
}
std::string quoted_programs(std::size_t bytes) {
  return testing::hostile::repeat(bytes, "", "", [](std::size_t i) {
    const std::string n = std::to_string(i);
    return "ps -eo pid,stat,cmd | awk '$2 ~ /D/'; sqlite3 '/Library/Application Support/a" + n +
           ".db' 'select * from t'; tar -czf /tmp/h-$(date +%F)-" + n + ".tgz -C /home rosa\n";
  });
}

std::vector<testing::HostileShape> all_shapes() {
  auto shapes = testing::hostile_shapes();
  shapes.push_back({"nested arithmetic", nested_arithmetic});
  shapes.push_back({"nested groups", nested_groups});
  shapes.push_back({"nested function definitions", nested_functions});
  shapes.push_back({"one-value loops", one_value_loops});
  shapes.push_back({"loops calling a function", loops_calling_a_function});
  shapes.push_back({"ls of many paths", many_paths});
  shapes.push_back({"function body called often", body_called_often});
  shapes.push_back({"quoted programs and substitutions in words", quoted_programs});
  shapes.push_back({"varied function body called often", varied_body_called_often});
  return shapes;
}

bool plan_one(const std::string& command) {
  auto plan = shell_policy::plan_execution_with_admin_prompt(command, shell_policy::Os::MacOs,
                                                             shell_policy::english_admin_prompt());
  return plan.auto_run;
}

void BM_PlanCorpus(benchmark::State& state) {
  Setup setup;
  std::size_t auto_run = 0;
  for (auto _ : state)
    for (const auto& command : setup.corpus) auto_run += plan_one(command) ? 1 : 0;
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * setup.corpus.size()));
  state.counters["commands"] = static_cast<double>(setup.corpus.size());
  benchmark::DoNotOptimize(auto_run);
}
BENCHMARK(BM_PlanCorpus)->Unit(benchmark::kMillisecond);

// This thread's CPU time in microseconds: other builds share the machine, so
// wall time would measure them too.
double cpu_us() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

// The median over commands of each command's median planning time (thread
// CPU time), the 90th percentile and the slowest command's median, in µs.
void BM_PlanPerCommand(benchmark::State& state) {
  Setup setup;
  std::vector<double> medians;
  for (auto _ : state) {
    medians.clear();
    for (const auto& command : setup.corpus) {
      std::vector<double> runs;
      for (int i = 0; i < 15; ++i) {
        auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(plan_one(command));
        runs.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
                .count());
      }
      std::nth_element(runs.begin(), runs.begin() + runs.size() / 2, runs.end());
      medians.push_back(runs[runs.size() / 2]);
    }
  }
  std::sort(medians.begin(), medians.end());
  state.counters["median_us"] = medians[medians.size() / 2];
  state.counters["p90_us"] = medians[medians.size() * 9 / 10];
  state.counters["max_us"] = medians.back();
}
BENCHMARK(BM_PlanPerCommand)->Iterations(1)->Unit(benchmark::kMillisecond);

// The hard limits on long hostile lines of 3,000 words (about 100 KB): many
// variables each read once, many words an unknown program may run, and many
// pattern words that may each be any judged program. Each should cost in
// proportion to its length.
void BM_HardLimitsLongLine(benchmark::State& state) {
  constexpr int kWords = 3000;
  std::string line;
  switch (state.range(0)) {
    case 0:
      for (int i = 0; i < kWords; ++i) line += "A" + std::to_string(i) + "=~ ";
      line += "qzvrk";
      for (int i = 0; i < kWords; ++i) line += " $A" + std::to_string(i) + "/x";
      state.SetLabel("variables");
      break;
    case 1:
      line = "qzvrk";
      for (int i = 0; i < kWords; ++i) line += " ~/d" + std::to_string(i);
      state.SetLabel("unknown program's words");
      break;
    default:
      line = "qzvrk";
      for (int i = 0; i < kWords; ++i) line += " /a/b/c/d/e/f/g/h/" + std::to_string(i) + "/*/*";
      state.SetLabel("pattern words");
      break;
  }
  for (auto _ : state) benchmark::DoNotOptimize(safety::hard_denied(line, "/home/bench"));
  state.counters["line_KB"] = static_cast<double>(line.size()) / 1024.0;
}
BENCHMARK(BM_HardLimitsLongLine)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

// Every question the app asks about a proposed line: the hard limits, the
// credential-store and deletion checks, the plan and the look-only test.
// `only` picks one of them (0 to 4) for a profile; -1 asks them all.
void judge_all(const std::string& line, int only = -1) {
  // As the app asks them: one judgement of the line, read once.
  std::optional<work_budget::Judgement> judging;
  if (only < 0) judging.emplace(line);
  if (only < 0 || only == 0) benchmark::DoNotOptimize(safety::hard_denied(line, "/home/bench"));
  if (only < 0 || only == 1)
    benchmark::DoNotOptimize(delete_deny::deletion_violation(line, shell_policy::Os::MacOs));
  if (only < 0 || only == 2) benchmark::DoNotOptimize(sensitive::command_violation_depth(line, 0));
  if (only < 0 || only == 3)
    benchmark::DoNotOptimize(shell_policy::plan_execution_with_admin_prompt(
        line, shell_policy::Os::MacOs, shell_policy::english_admin_prompt()));
  if (only < 0 || only == 4)
    benchmark::DoNotOptimize(shell_policy::is_look_only(line, shell_policy::Os::MacOs));
}

// This process's resident high-water mark in KB (VmHWM): kept per address
// space, so an exec'd child starts afresh. (The child's ru_maxrss would not:
// exec keeps the high-water mark of the forked copy of this process.)
long peak_kb() {
  std::FILE* status = std::fopen("/proc/self/status", "r");
  if (status == nullptr) return -1;
  char row[256];
  long kb = -1;
  while (std::fgets(row, sizeof row, status) != nullptr)
    if (std::sscanf(row, "VmHWM: %ld kB", &kb) == 1) break;
  std::fclose(status);
  return kb;
}

// The peak resident memory, in MB, of a fresh copy of this program that
// judges one shape once (the program itself is a few MB of it), and the
// CPU time, in ms, that judgement took there, with a heap never used before.
struct Once {
  double peak_mb = 0;
  double cold_ms = 0;
};
std::optional<Once> judged_once(std::int64_t shape, std::int64_t kb) {
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return std::nullopt;
  self[n] = '\0';
  const std::string command =
      "'" + std::string(self) + "' --judge-one " + std::to_string(shape) + " " + std::to_string(kb);
  std::FILE* child = popen(command.c_str(), "r");
  if (child == nullptr) return std::nullopt;
  long peak = -1;
  double us = 0;
  const bool read = std::fscanf(child, "%ld %lf", &peak, &us) == 2;
  if (pclose(child) != 0 || !read || peak < 0) return std::nullopt;
  return Once{static_cast<double>(peak) / 1024.0, us / 1000.0};
}

// Each hostile shape at 10, 30, 100 and 128 KB (the longest line read, to
// the byte): the time of every question together, and the peak memory and
// CPU time of a fresh process that judges the line once (its whole resident
// high-water mark, so a few MB are the program itself; its time includes
// taking fresh memory from the system). The work budget bounds the worst
// of them.
void BM_HostileShapes(benchmark::State& state) {
  Setup setup;
  const auto shapes = all_shapes();
  const auto& shape = shapes[static_cast<std::size_t>(state.range(0))];
  const std::string line = shape.make(static_cast<std::size_t>(state.range(1)) * 1024);
  // As in the running app, whose heap has served lines before: one line of
  // the same shape first (another text, since a line that ran the budget
  // out is refused at once when asked again), then the line timed.
  std::string other = line;
  other.back() = other.back() == ' ' ? '\t' : ' ';
  judge_all(other);
  for (auto _ : state) judge_all(line);
  if (auto once = judged_once(state.range(0), state.range(1))) {
    state.counters["peak_MB"] = once->peak_mb;
    state.counters["cold_ms"] = once->cold_ms;
  }
  state.counters["line_KB"] = static_cast<double>(line.size()) / 1024.0;
  state.SetLabel(std::string(shape.name));
}
BENCHMARK(BM_HostileShapes)
    ->ArgsProduct({benchmark::CreateDenseRange(0, static_cast<int64_t>(all_shapes().size()) - 1, 1),
                   {10, 30, 100, 128}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// Ordinary support lines, for comparison: the corpus through the hard limits
// and the deletion check, and through every question.
void BM_OrdinaryLines(benchmark::State& state) {
  Setup setup;
  for (auto _ : state)
    for (const auto& command : setup.corpus) {
      benchmark::DoNotOptimize(safety::hard_denied(command, "/home/bench"));
      benchmark::DoNotOptimize(delete_deny::deletion_violation(command, shell_policy::Os::MacOs));
    }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * setup.corpus.size()));
}
BENCHMARK(BM_OrdinaryLines)->Unit(benchmark::kMillisecond);

void BM_OrdinaryLinesEveryQuestion(benchmark::State& state) {
  Setup setup;
  for (auto _ : state)
    for (const auto& command : setup.corpus) judge_all(command);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * setup.corpus.size()));
}
BENCHMARK(BM_OrdinaryLinesEveryQuestion)->Unit(benchmark::kMillisecond);

}  // namespace

// Each hostile shape at `kb`, each question asked alone: the thread CPU
// time it takes and the budget units it spends, the figures that size the
// budget.
void print_units(std::size_t kb) {
  Setup setup;
  auto shapes = all_shapes();
  // For scale.
  shapes.push_back({"ordinary script", testing::hostile::ordinary_script});
  std::printf("%-32s %s\n", "shape",
              "ms/units: all questions in one judgement, then each alone (hard, deletion, "
              "credentials, plan, look-only)");
  for (const auto& shape : shapes) {
    const std::string line = shape.make(kb * 1024);
    std::printf("%-32s", std::string(shape.name).c_str());
    for (int q = -1; q < 5; ++q) {
      work_budget::Judgement judgement;
      const double start = cpu_us();
      judge_all(line, q);
      std::printf(" %7.1f/%-8llu", (cpu_us() - start) / 1000.0,
                  static_cast<unsigned long long>(work_budget::current().used()));
    }
    std::printf("\n");
  }
}

// `planner_bench --judge-one SHAPE KB [QUESTION]` judges one hostile line
// (or, for SHAPE one past them, the ordinary script) once and exits: the child that measures
// memory, and a target for a profiler. `planner_bench --units KB` prints what each question costs
// on each shape. Anything else runs the benchmarks.
int main(int argc, char** argv) {
  if (argc >= 3 && std::string_view(argv[1]) == "--units") {
    print_units(std::stoul(argv[2]));
    return 0;
  }
  if (argc >= 4 && std::string_view(argv[1]) == "--judge-one") {
    Setup setup;
    const auto shapes = all_shapes();
    const auto shape = static_cast<std::size_t>(std::stoul(argv[2]));
    if (shape > shapes.size()) return 2;
    // One past the hostile shapes: the ordinary script.
    const std::size_t bytes = std::stoul(argv[3]) * 1024;
    const std::string line = shape == shapes.size() ? testing::hostile::ordinary_script(bytes)
                                                    : shapes[shape].make(bytes);
    const double start = cpu_us();
    judge_all(line, argc >= 5 ? std::stoi(argv[4]) : -1);
    const double took = cpu_us() - start;
    std::printf("%ld %.0f\n", peak_kb(), took);
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
