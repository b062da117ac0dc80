// The size walker with its default pool against `du -s` on one warm tree of
// 300,000 files, and the Trash back end against `gio trash` on 1,000 small
// files. Everything happens under a temporary HOME, so the user's own Trash
// is never touched; the folders go when the run ends.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "app/change_safety/trash_backend.hpp"
#include "app/change_safety/walk.hpp"

extern char** environ;

namespace {
namespace fs = std::filesystem;
namespace walk = zarn::trash_tool::walk;

constexpr int kFolders = 300;
constexpr int kFilesPerFolder = 1000;  // 300,000 files
constexpr int kTrashFiles = 1000;

// Set before main, so GLib reads this HOME and not the user's.
const fs::path& bench_home() {
  static const fs::path home = [] {
    std::string pattern = (fs::temp_directory_path() / "zarn-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    fs::path dir = fs::canonical(pattern);
    ::setenv("HOME", dir.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (dir / ".local/share").c_str(), 1);
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(bench_home(), ec);
    });
    return dir;
  }();
  return home;
}
const bool kHomeSet = (bench_home(), true);

void write_file(const fs::path& p, std::string_view content) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) std::abort();
  if (::write(fd, content.data(), content.size()) < 0) std::abort();
  ::close(fd);
}

// Runs a program and waits; its output goes nowhere.
int run(std::vector<std::string> argv) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The tree, made once and read once so both sides start warm.
const fs::path& tree() {
  static const fs::path root = [] {
    fs::path r = bench_home() / "tree";
    const std::string content(100, 'x');
    for (int d = 0; d < kFolders; ++d) {
      fs::path folder = r / ("d" + std::to_string(d));
      fs::create_directories(folder);
      for (int f = 0; f < kFilesPerFolder; ++f)
        write_file(folder / ("f" + std::to_string(f)), content);
    }
    run({"du", "-s", r.string()});
    return r;
  }();
  return root;
}

std::vector<fs::path> top_entries(const fs::path& root) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(root)) out.push_back(e.path());
  return out;
}

// As the disk tools measure a folder: its entries in parallel on the pool.
void BM_SizeWalker(benchmark::State& state) {
  const fs::path& root = tree();
  walk::WalkOptions options;
  options.home = bench_home().string();
  options.max_entries = 200'000'000;
  options.skip_protected = true;
  options.allocated_size = true;
  std::uint64_t total = 0;
  for (auto _ : state) {
    auto sizes =
        walk::measure_all(walk::real_fs(), top_entries(root), options, std::chrono::minutes(5));
    total = 0;
    for (const auto& s : sizes) total += s.exact_bytes().value_or(0);
    benchmark::DoNotOptimize(total);
  }
  state.counters["files"] = kFolders * kFilesPerFolder;
  state.counters["kb"] = static_cast<double>(total / 1024);
}

void BM_DuS(benchmark::State& state) {
  const std::string root = tree().string();
  for (auto _ : state) {
    if (run({"du", "-s", root}) != 0) state.SkipWithError("du failed");
  }
  state.counters["files"] = kFolders * kFilesPerFolder;
}

std::vector<fs::path> fresh_files(const std::string& batch) {
  fs::path folder = bench_home() / "to-trash" / batch;
  fs::create_directories(folder);
  std::vector<fs::path> files;
  for (int i = 0; i < kTrashFiles; ++i) {
    files.push_back(folder / ("small-" + std::to_string(i) + ".txt"));
    write_file(files.back(), "a small file");
  }
  return files;
}

// Empties the benchmark's own Trash between runs so names never pile up.
void empty_trash() {
  std::error_code ec;
  fs::remove_all(bench_home() / ".local/share/Trash", ec);
}

void BM_TrashBackend(benchmark::State& state) {
  const zarn::trash_tool::NativeTrash backend;
  int batch = 0;
  for (auto _ : state) {
    state.PauseTiming();
    empty_trash();
    auto files = fresh_files("ours-" + std::to_string(batch++));
    state.ResumeTiming();
    for (const auto& f : files)
      if (!backend.trash(f)) state.SkipWithError("trash failed");
  }
  state.counters["files"] = kTrashFiles;
}

void BM_GioTrash(benchmark::State& state) {
  int batch = 0;
  for (auto _ : state) {
    state.PauseTiming();
    empty_trash();
    auto files = fresh_files("gio-" + std::to_string(batch++));
    std::vector<std::string> argv{"gio", "trash"};
    for (const auto& f : files) argv.push_back(f.string());
    state.ResumeTiming();
    if (run(argv) != 0) state.SkipWithError("gio trash failed");
  }
  state.counters["files"] = kTrashFiles;
}

BENCHMARK(BM_SizeWalker)->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(BM_DuS)->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(BM_TrashBackend)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_GioTrash)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
