// The live disk audit of a generated home folder of 300,000 files against
// `du -sh` of the same folders, side by side on the same warm tree. The
// ratio of their mean times is the figure: the audit should be no slower.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/exec/proc.hpp"
#include "app/mac_tools/disk_audit.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;

// The known folders the audit measures under a home. Downloads and the Trash
// are privacy-protected and never measured; the size walker also leaves the
// app containers (Docker's data) and MobileSync's device backups alone, as
// macOS guards them: du gets none of these either.
const char* const kFolders[] = {"Library/Caches/com.example.browser",
                                "Library/Developer/Xcode/DerivedData",
                                ".npm",
                                ".yarn/cache",
                                "Library/Application Support/Code/CachedData",
                                "Library/Developer/Xcode/iOS DeviceSupport",
                                "Library/Developer/Xcode/Archives",
                                "Library/Developer/CoreSimulator/Devices",
                                ".cargo/registry",
                                ".gradle/caches"};
// What du is given: the audit's own folder list as it exists in this home.
const char* const kMeasured[] = {"Library/Caches",
                                 "Library/Developer/Xcode/DerivedData",
                                 ".npm",
                                 ".yarn/cache",
                                 "Library/Application Support/Code/CachedData",
                                 "Library/Developer/Xcode/iOS DeviceSupport",
                                 "Library/Developer/Xcode/Archives",
                                 "Library/Developer/CoreSimulator/Devices",
                                 ".cargo/registry",
                                 ".gradle/caches"};

constexpr int kFiles = 300000;
constexpr int kPerDir = 250;

// Made once and kept between runs: generating 300,000 files takes a while.
const fs::path& home() {
  static const fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / "zarn-bench-disk-audit-home-10";
    if (fs::exists(d / ".complete")) return d;
    fs::remove_all(d);
    const int per_folder = kFiles / static_cast<int>(std::size(kFolders));
    std::string data(700, 'x');
    for (const char* folder : kFolders) {
      for (int i = 0; i < per_folder; ++i) {
        fs::path sub = d / folder / ("d" + std::to_string(i / kPerDir));
        if (i % kPerDir == 0) fs::create_directories(sub);
        std::ofstream(sub / ("f" + std::to_string(i))) << data;
      }
    }
    std::ofstream(d / ".complete") << "ok";
    return d;
  }();
  return dir;
}

class NoPrograms final : public zarn::proc::ProgramRunner {
 public:
  zarn::Result<zarn::proc::ProcOutput> run(const zarn::proc::Cmd&) override {
    zarn::proc::ProcOutput out;
    out.exit = 0;
    return out;
  }
};

void BM_DiskAuditLive(benchmark::State& state) {
  ::setenv("HOME", home().c_str(), 1);
  NoPrograms runner;
  zarn::platform::macos::disk_audit::DiskAudit audit(runner, std::nullopt);
  std::uint64_t total_kb = 0;
  std::size_t folders = 0;
  for (auto _ : state) {
    auto got = audit.execute(zarn::json::Value::object());
    if (!got) state.SkipWithError("audit failed");
    total_kb = got->data["total_kb"].get<std::uint64_t>();
    folders = got->data["entries"].size();
    benchmark::DoNotOptimize(total_kb);
  }
  // Every folder measured, or the audit did less work than du.
  state.counters["total_kb"] = static_cast<double>(total_kb);
  state.counters["folders"] = static_cast<double>(folders);
}

void BM_DuSh(benchmark::State& state) {
  std::vector<std::string> args{"du", "-sh"};
  for (const char* m : kMeasured) args.push_back((home() / m).string());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  for (auto _ : state) {
    pid_t pid = 0;
    if (::posix_spawnp(&pid, "du", &actions, nullptr, argv.data(), environ) != 0)
      state.SkipWithError("du did not start");
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
  posix_spawn_file_actions_destroy(&actions);
}

}  // namespace

// du first, so both meet the tree already in the page cache.
BENCHMARK(BM_DuSh)->Unit(benchmark::kMillisecond)->Iterations(5)->Repetitions(3);
BENCHMARK(BM_DiskAuditLive)->Unit(benchmark::kMillisecond)->Iterations(5)->Repetitions(3);
