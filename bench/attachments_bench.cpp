// Import of a 12-megapixel JPEG with EXIF orientation 6 (checks, decode,
// upright turn, Lanczos-3 resize, JPEG encode, thumbnail, store), side by side
// with vipsthumbnail doing the same decode and resize on the same file.
// Prints both medians, their ratio and the peak memory of each (ours from a
// child process that does one import and nothing else).
// Also the import of the costliest JPEG still accepted: the most scans the
// codec takes, each a pass over every block, at the largest size whose
// pixels and coefficients fit the decode budget.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include "app/attachments/attachments.hpp"
#include "app/attachments/image_codec.hpp"
#include "app/attachments/testing/images.hpp"
#include "app/attachments/testing/jpeg_scans.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace att = zarn::commands::attachments;

struct Fixture {
  fs::path dir;
  fs::path photo;
  std::string bytes;

  Fixture() {
    char pattern[] = "/tmp/zarn-attach-bench-XXXXXX";
    dir = ::mkdtemp(pattern);
    // A photo-like picture: smooth shapes plus sensor-like noise.
    vips::VImage base = att::testing::gradient(4000, 3000);
    vips::VImage grain = att::testing::noise(4000, 3000) * 0.12;
    vips::VImage photo_image =
        (base * 0.88 + grain)
            .cast(VIPS_FORMAT_UCHAR)
            .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
    bytes = att::testing::jpeg(photo_image, 6, 92);
    photo = dir / "photo.jpg";
    std::ofstream(photo, std::ios::binary) << bytes;
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

std::string self_path() {
  std::error_code ec;
  return fs::read_symlink("/proc/self/exe", ec).string();
}

// Peak resident memory of one import alone: this binary again, in a child
// that only reads the file and imports it (the fixture's own large images
// would otherwise count).
double child_import_peak_mb(const Fixture& f) {
  std::string exe = self_path();
  std::string photo = f.photo.string();
  std::string account = (f.dir / "child-account").string();
  const char* argv[] = {exe.c_str(), "--import-once", photo.c_str(), account.c_str(), nullptr};
  pid_t pid = 0;
  if (::posix_spawn(&pid, exe.c_str(), nullptr, nullptr, const_cast<char**>(argv), environ) != 0)
    return -1;
  int status = 0;
  rusage usage{};
  if (::wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return -1;
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

int import_once(const char* photo, const char* account) {
  std::ifstream in(photo, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto record = att::persist(account, "bench", bytes, std::string("photo.jpg"));
  return record ? 0 : 1;
}

// Imports `bytes` once per iteration; the stored copy is removed untimed.
void time_imports(benchmark::State& state, const fs::path& account, const std::string& bytes,
                  const std::optional<std::string>& name) {
  for (auto _ : state) {
    auto record = att::persist(account, "bench", bytes, name);
    if (!record) {
      state.SkipWithError(record.error().c_str());
      break;
    }
    state.PauseTiming();
    fs::remove_all(account / record->id);
    state.ResumeTiming();
  }
}

void BM_ZarnImport(benchmark::State& state) {
  Fixture& f = fixture();
  time_imports(state, f.dir / "account", f.bytes, std::string("photo.jpg"));
  state.counters["peak_rss_MB"] = child_import_peak_mb(f);
}

void BM_Vipsthumbnail(benchmark::State& state) {
  Fixture& f = fixture();
  std::string out = (f.dir / "thumb.jpg").string() + "[Q=90]";
  std::string input = f.photo.string();
  // The same target as the import: 3000 x 4000 upright scaled to 1732 x 2309.
  const char* argv[] = {"vipsthumbnail", input.c_str(), "--size", "2309x2309", "-o",
                        out.c_str(),     nullptr};
  long peak_kb = 0;
  for (auto _ : state) {
    pid_t pid = 0;
    if (::posix_spawnp(&pid, "vipsthumbnail", nullptr, nullptr, const_cast<char**>(argv),
                       environ) != 0) {
      state.SkipWithError("vipsthumbnail is not installed");
      break;
    }
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    peak_kb = std::max(peak_kb, usage.ru_maxrss);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("vipsthumbnail failed");
      break;
    }
  }
  state.counters["peak_rss_MB"] = static_cast<double>(peak_kb) / 1024.0;
}

// 16384 x 1816 colour without subsampling: 1817 rows would put pixels and
// coefficients above 256 MiB. Every scan but the DC levels is one coefficient
// band of one component at one bit level, as in a hostile file. Beside it the
// same picture in one sequential scan, the cost of its size alone.
std::string wide_jpeg(bool most_scans) {
  att::testing::JpegLayout layout;
  layout.width = 16384;
  layout.height = 1816;
  layout.progressive = most_scans;
  if (most_scans) layout.scans = att::testing::banded_script(3, 11, att::codec::kMaxJpegScans);
  return att::testing::encode_layout(layout);
}

void import_wide(benchmark::State& state, const std::string& bytes, int scans) {
  Fixture& f = fixture();
  time_imports(state, f.dir / "wide", bytes, std::nullopt);
  state.counters["file_KB"] = static_cast<double>(bytes.size()) / 1024.0;
  state.counters["scans"] = scans;
}

void BM_WorstAcceptedJpeg(benchmark::State& state) {
  static const std::string bytes = wide_jpeg(true);
  import_wide(state, bytes, static_cast<int>(att::codec::kMaxJpegScans));
}

void BM_SameSizeOneScanJpeg(benchmark::State& state) {
  static const std::string bytes = wide_jpeg(false);
  import_wide(state, bytes, 1);
}

BENCHMARK(BM_ZarnImport)->Unit(benchmark::kMillisecond)->Repetitions(7)->UseRealTime();
BENCHMARK(BM_Vipsthumbnail)->Unit(benchmark::kMillisecond)->Repetitions(7)->UseRealTime();
BENCHMARK(BM_WorstAcceptedJpeg)->Unit(benchmark::kMillisecond)->Repetitions(3)->UseRealTime();
BENCHMARK(BM_SameSizeOneScanJpeg)->Unit(benchmark::kMillisecond)->Repetitions(3)->UseRealTime();

// Keeps the median of each benchmark for the closing line.
class MedianReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> medians_ms;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.aggregate_name == "median")
        medians_ms[run.run_name.function_name] = run.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--import-once") return import_once(argv[2], argv[3]);
  benchmark::Initialize(&argc, argv);
  MedianReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto ours = reporter.medians_ms.find("BM_ZarnImport");
  auto theirs = reporter.medians_ms.find("BM_Vipsthumbnail");
  if (ours != reporter.medians_ms.end() && theirs != reporter.medians_ms.end()) {
    std::printf("median import %.1f ms, vipsthumbnail %.1f ms, ratio %.2f\n", ours->second,
                theirs->second, ours->second / theirs->second);
  }
  benchmark::Shutdown();
  return 0;
}
