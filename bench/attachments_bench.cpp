// Import of a 12-megapixel JPEG with EXIF orientation 6 (checks, decode,
// upright turn, Lanczos-3 resize, JPEG encode, thumbnail, store), side by side
// with vipsthumbnail doing the same decode and resize on the same file, and
// of a 24-megapixel camera photo. Prints the medians, the ratio of ours to
// vipsthumbnail's, each import's CPU time (the app's and its decoder's
// together) and the peak memory of each (ours from a child process that does
// one import and nothing else).
// Then the ordinary set: every shape of photo and screenshot the import
// takes (baseline and progressive, 4:2:0, 4:2:2, 4:4:4, grey, CMYK, EXIF
// 1 to 8, panoramas, 8- and 16-bit screenshots up to 6K), each with its
// decoder's CPU time beside the limit priced for it; a closing line names
// the worst beside its limit and the ceiling.
// Then the costliest input the import still accepts, one per format and
// coding, each built from the limits that bound it (sizes, decode budget,
// scans, the decoder's work over them, segment bounds), with its time and
// the peak memory of a child that imports it alone; beside them the largest
// plain JPEG, the cost of size alone. Among them the files whose cost is not
// in their size: arithmetic coding with every coefficient at its largest,
// narrow progressive scans, EXIF whose IFDs loop, an animated PNG with a
// profile that inflates to 400 MB; and the stages the header pricing does
// not count (a CMYK picture with a slow segmented-curve profile, floods of
// one-byte image chunks and of empty private chunks, 27 component scans of
// CMYK, 3 x 3 chroma sampling), which the decoder's limits bound. Each worst
// input reports the decoder child's CPU time and peak memory as the kernel
// counted them and whether it was accepted; the closing lines name the
// worst accepted input.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <zlib.h>

#include "app/attachments/attachments.hpp"
#include "app/attachments/image_codec.hpp"
#include "app/attachments/image_decoder.hpp"
#include "app/attachments/testing/images.hpp"
#include "app/attachments/testing/jpeg_scans.hpp"
#include "app/attachments/testing/jpeg_segments.hpp"
#include "app/attachments/testing/photos.hpp"
#include "app/attachments/testing/png_rows.hpp"
#include "app/attachments/testing/unpriced_stages.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace att = zarn::commands::attachments;

struct Fixture {
  fs::path dir;
  fs::path photo;
  std::string bytes;

  Fixture(int width = 4000, int height = 3000, int orientation = 6) {
    char pattern[] = "/tmp/zarn-attach-bench-XXXXXX";
    dir = ::mkdtemp(pattern);
    // A photo-like picture: smooth shapes plus sensor-like noise.
    vips::VImage base = att::testing::gradient(width, height);
    vips::VImage grain = att::testing::noise(width, height) * 0.12;
    vips::VImage photo_image =
        (base * 0.88 + grain)
            .cast(VIPS_FORMAT_UCHAR)
            .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
    bytes = att::testing::jpeg(photo_image, orientation, 92);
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

// A 24-megapixel camera's photo, 6000 x 4000 in landscape (no turn).
Fixture& camera_fixture() {
  static Fixture f(6000, 4000, 0);
  return f;
}

std::string self_path() {
  std::error_code ec;
  return fs::read_symlink("/proc/self/exe", ec).string();
}

// Peak resident memory of one import alone: this binary again, in a child
// that only reads the file, imports it and reports its own high-water mark
// (the fixture's own large images would otherwise count; so would the
// parent's, through the resource usage of a child spawned from it).
double child_import_peak_mb(const Fixture& f, const fs::path& file) {
  std::string exe = self_path();
  std::string input = file.string();
  std::string account = (f.dir / "child-account").string();
  std::string report = (f.dir / "child-peak").string();
  const char* argv[] = {exe.c_str(),     "--import-once", input.c_str(),
                        account.c_str(), report.c_str(),  nullptr};
  pid_t pid = 0;
  if (::posix_spawn(&pid, exe.c_str(), nullptr, nullptr, const_cast<char**>(argv), environ) != 0)
    return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return -1;
  std::ifstream in(report);
  double kb = -1024;
  in >> kb;
  return kb / 1024.0;
}

// The child's side: one import, its stored copy removed, and the process's
// peak resident memory (kB) written to `report`.
int import_once(const char* file, const char* account, const char* report) {
  std::ifstream in(file, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto record = att::persist(account, "bench", bytes, std::nullopt);
  if (!record) return 1;
  fs::remove_all(fs::path(account) / record->id);
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) std::ofstream(report) << std::stol(line.substr(6));
  }
  return 0;
}

// Imports `bytes` once per iteration; the stored copy is removed untimed.
// A refusal ends the run unless `refusals` says it is an answer too.
enum class Refusals { Fail, Timed };
// CPU time of this process and of the children it waited for (the
// decoder), user and system together.
double process_cpu_seconds() {
  double total = 0;
  for (int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
    rusage usage{};
    ::getrusage(who, &usage);
    total += static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
             static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  }
  return total;
}

void time_imports(benchmark::State& state, const fs::path& account, const std::string& bytes,
                  const std::optional<std::string>& name, Refusals refusals = Refusals::Fail) {
  double cpu_before = process_cpu_seconds();
  for (auto _ : state) {
    auto record = att::persist(account, "bench", bytes, name);
    if (!record && refusals == Refusals::Timed) continue;
    if (!record) {
      state.SkipWithError(record.error().c_str());
      break;
    }
    state.PauseTiming();
    fs::remove_all(account / record->id);
    state.ResumeTiming();
  }
  // The CPU time of the whole import, the app's and its decoder's.
  state.counters["cpu_ms"] = benchmark::Counter((process_cpu_seconds() - cpu_before) * 1000.0 /
                                                static_cast<double>(state.iterations()));
}

// The decoder's own CPU time and peak memory for one picture, as the kernel
// counted them, and whether it was accepted.
struct DecoderCost {
  double cpu_s = 0;
  double peak_mb = 0;
  std::string answer;
  std::uint64_t cpu_limit_s = 0;  // the picture's own limit, priced from its header
};
DecoderCost decoder_cost(const std::string& bytes) {
  att::decoder::Usage usage;
  att::decoder::Limits limits;
  limits.cpu_seconds = 0;
  auto got = att::decoder::decode(bytes, 90, att::decoder::default_limits(), &usage, {}, &limits);
  return {usage.cpu_seconds, static_cast<double>(usage.max_rss_bytes) / 1048576.0,
          got ? "accepted" : got.error(), limits.cpu_seconds};
}

// One import of the fixture's photo: its time, the app's peak, and what the
// decoder child alone cost.
void import_photo(benchmark::State& state, Fixture& f, const std::string& name) {
  time_imports(state, f.dir / "account", f.bytes, name);
  state.counters["peak_rss_MB"] = child_import_peak_mb(f, f.photo);
  auto cost = decoder_cost(f.bytes);
  state.counters["decoder_cpu_s"] = cost.cpu_s;
  state.counters["decoder_peak_MB"] = cost.peak_mb;
}

void BM_ZarnImport(benchmark::State& state) { import_photo(state, fixture(), "photo.jpg"); }

void BM_ZarnImport24MP(benchmark::State& state) {
  import_photo(state, camera_fixture(), "camera.jpg");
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

// First, while this process is small: a child spawned from it inherits its
// high-water mark in the usage the kernel reports.
BENCHMARK(BM_ZarnImport)->Unit(benchmark::kMillisecond)->Repetitions(7)->UseRealTime();
BENCHMARK(BM_ZarnImport24MP)->Unit(benchmark::kMillisecond)->Repetitions(7)->UseRealTime();
BENCHMARK(BM_Vipsthumbnail)->Unit(benchmark::kMillisecond)->Repetitions(7)->UseRealTime();

// The largest colour JPEG whose pixels and coefficient buffer fit the
// decode budget in several scans: 16384 x 1816 without subsampling (1817
// rows would pass 256 MiB). Every worst JPEG below has this frame.
constexpr int kWide = 16384, kRows = 1816;
constexpr std::uint64_t kBlocksPerComponent = (kWide / 8) * ((kRows + 7) / 8);

att::testing::JpegLayout wide_layout() {
  att::testing::JpegLayout layout;
  layout.width = kWide;
  layout.height = kRows;
  layout.progressive = false;
  return layout;
}

// How many scans of `band` coefficients over `blocks` blocks the decoder's
// work budget lets through after `spent`, each coefficient visit costing
// `cost` and each block its setup, and never more than the scan limit allows.
std::size_t scans_within_budget(std::uint64_t spent, std::uint64_t blocks, std::uint64_t band,
                                std::uint64_t cost, std::size_t scans_before) {
  std::uint64_t per_scan = blocks * (band * cost + att::codec::kJpegScanBlockCost);
  std::uint64_t more = (att::codec::kMaxJpegDecodeWork - spent) / per_scan;
  return static_cast<std::size_t>(
      std::min<std::uint64_t>(scans_before + more, att::codec::kMaxJpegScans));
}

using att::testing::scan;

// Sequential Huffman coding: one scan per component, cycled until the work
// budget is spent (20 scans), each a full decode of its component's blocks.
// Every block holds a 1 in its last coefficient: with tables made for the
// file that is seven bits a block, the most work that fits 20 MiB.
std::string worst_baseline_jpeg() {
  auto layout = wide_layout();
  layout.optimized_huffman = true;
  layout.scans = att::testing::component_scans(3);
  std::string jpeg = att::testing::encode_last_coefficient(layout, 1);
  return att::testing::with_scans_cycled(jpeg, 0,
                                         scans_within_budget(0, kBlocksPerComponent, 64, 1, 0));
}

// Progressive Huffman coding: the DC scan, then per component a first scan
// of the whole AC band and its nine refinements, as many as the work budget
// lets through (20 scans). A refinement inside a run of empty blocks
// walks each block's whole band for one correction bit, the one held by
// the last coefficient (1023, the largest this coding takes).
std::string worst_progressive_jpeg() {
  auto layout = wide_layout();
  layout.progressive = true;
  layout.scans.push_back(scan({0, 1, 2}, 0, 0, 0, 0));
  for (int c = 0; c < 3; ++c) {
    layout.scans.push_back(scan({c}, 1, 63, 0, 9));
    for (int al = 8; al >= 0; --al) layout.scans.push_back(scan({c}, 1, 63, al + 1, al));
  }
  std::uint64_t dc = kBlocksPerComponent * 3 * (1 + att::codec::kJpegScanBlockCost);
  std::size_t scans = scans_within_budget(dc, kBlocksPerComponent, 63, 1, 1);
  if (scans < layout.scans.size()) layout.scans.resize(scans);  // a prefix is a progression
  std::string jpeg = att::testing::encode_last_coefficient(layout, 1023);
  return att::testing::with_scans_cycled(jpeg, 1, scans);
}

using Sampling = std::vector<std::pair<int, int>>;

// The scan headers of a script, for a check on headers alone.
std::vector<att::testing::ScanHeader> headers_of(const std::vector<jpeg_scan_info>& script) {
  std::vector<att::testing::ScanHeader> out;
  for (const auto& s : script) {
    att::testing::ScanHeader h{{}, s.Ss, s.Se};
    for (int i = 0; i < s.comps_in_scan; ++i) h.components.push_back(s.component_index[i]);
    out.push_back(h);
  }
  return out;
}

// The most rows at the layout's width that its frame and scans (its script,
// cycled to `scans` scans) may have and still pass the import's checks,
// found by halving on headers alone.
int most_rows(const att::testing::JpegLayout& layout, std::size_t scans) {
  unsigned char sof =
      layout.arithmetic ? (layout.progressive ? 0xCA : 0xC9) : (layout.progressive ? 0xC2 : 0xC1);
  Sampling sampling = layout.sampling;
  if (sampling.empty()) sampling.assign(static_cast<std::size_t>(layout.components), {1, 1});
  auto script = headers_of(layout.scans);
  std::vector<att::testing::ScanHeader> cycled;
  for (std::size_t i = 0; i < scans; ++i) cycled.push_back(script[i % script.size()]);
  int lo = 8, hi = 16384;
  while (lo < hi) {
    int mid = (lo + hi + 1) / 2;
    bool passes = !att::codec::refusal_before_decoding(
        att::testing::headers_only(sof, static_cast<std::uint32_t>(layout.width),
                                   static_cast<std::uint32_t>(mid), sampling, cycled),
        att::codec::Format::Jpeg);
    if (passes)
      lo = mid;
    else
      hi = mid - 1;
  }
  return lo;
}

// A layout of `width` with every coefficient at `value`, its script cycled
// to `scans` scans, as many rows as the import still accepts.
std::string every_coefficient_at_most_rows(att::testing::JpegLayout layout, JCOEF value,
                                           std::size_t scans) {
  layout.height = most_rows(layout, scans);
  std::string jpeg = att::testing::encode_every_coefficient(layout, value);
  if (scans <= layout.scans.size()) return jpeg;
  return att::testing::with_scans_cycled(jpeg, 0, scans);
}

// Arithmetic coding with every coefficient at 2^14: about 31 decisions each
// (as costly as the largest the decoder reads), and next to no bytes, since
// all are alike and the bits below the top one are zeros. The CMYK and 4:4:4 frames in one scan,
// and a progressive file of 63 scans of one coefficient each (the DC scan first), each as large as
// the import accepts at 2048 pixels wide.
std::string worst_arithmetic_sequential_cmyk() {
  att::testing::JpegLayout layout;
  layout.width = 2048;
  layout.components = 4;
  layout.arithmetic = true;
  layout.progressive = false;
  layout.scans = {scan({0, 1, 2, 3}, 0, 63, 0, 0)};
  return every_coefficient_at_most_rows(layout, 16384, 1);
}

std::string worst_arithmetic_sequential_444() {
  att::testing::JpegLayout layout;
  layout.width = 2048;
  layout.arithmetic = true;
  layout.progressive = false;
  layout.scans = {scan({0, 1, 2}, 0, 63, 0, 0)};
  return every_coefficient_at_most_rows(layout, 16384, 1);
}

std::vector<jpeg_scan_info> single_coefficient_script() {
  std::vector<jpeg_scan_info> scans{scan({0, 1, 2}, 0, 0, 0, 0)};
  for (int k = 1; k < 64; ++k) scans.push_back(scan({k % 3}, k, k, 0, 0));
  return scans;
}

std::string worst_arithmetic_single_coefficient_scans() {
  att::testing::JpegLayout layout;
  layout.width = 2048;
  layout.arithmetic = true;
  layout.scans = single_coefficient_script();
  return every_coefficient_at_most_rows(layout, 16384, 64);
}

// Huffman coding in narrow scans over the largest width, a few bits a block
// for the decoder's setup of every block: 63 scans of one coefficient each
// after the DC scan (every coefficient 1, two bits with tables made for the
// file), and 64 DC scans of a CMYK frame (every block alike).
std::string worst_single_coefficient_scans() {
  att::testing::JpegLayout layout;
  layout.width = kWide;
  layout.optimized_huffman = true;
  layout.scans = single_coefficient_script();
  return every_coefficient_at_most_rows(layout, 1, 64);
}

std::string worst_dc_scans_cmyk() {
  att::testing::JpegLayout layout;
  layout.width = kWide;
  layout.components = 4;
  layout.scans = {scan({0, 1, 2, 3}, 0, 0, 0, 0)};
  return every_coefficient_at_most_rows(layout, 1023, 64);
}

// A 1600 x 1200 picture whose EXIF holds 5,457 pointers from the first IFD
// back to itself as its GPS IFD, as a JPEG's APP1 and as a PNG's eXIf chunk.
std::string worst_exif_jpeg() {
  std::string jpeg = att::testing::jpeg(att::testing::gradient(1600, 1200));
  return att::testing::inserted(
      jpeg, 2,
      att::testing::segment(0xE1, std::string("Exif\0\0", 6) + att::testing::looping_tiff({})));
}

std::string worst_exif_png() {
  std::string png = att::testing::png(att::testing::gradient(1600, 1200));
  png.insert(png.find("IDAT") - 4, att::testing::png_chunk("eXIf", att::testing::looping_tiff({})));
  return png;
}

// An animated PNG kept in its own encoding: a 1600 x 1200 picture with 119
// frames of 8 KB the decoder never reads, and a colour profile that
// inflates to 400 MB.
std::string worst_apng() {
  namespace t = att::testing;
  std::string png = t::png(t::gradient(1600, 1200));
  std::size_t idat = png.find("IDAT") - 4;
  std::string head =
      t::png_chunk("acTL", t::png_be32(120) + t::png_be32(0)) +
      t::png_chunk("iCCP", std::string("ICC\0\0", 5) + t::deflated_zeros(400ull << 20));
  std::string frames;
  for (std::uint32_t i = 0; i < 119; ++i) {
    frames += t::png_chunk("fcTL", t::png_be32(2 * i + 1) + std::string(22, '\x01'));
    frames +=
        t::png_chunk("fdAT", t::png_be32(2 * i + 2) + std::string(8192, static_cast<char>(i)));
  }
  png.insert(png.size() - 12, frames);
  png.insert(idat, head);
  return png;
}

// The largest PNG (16384 x 1953, 32 million pixels) at the most bytes a
// pixel: 16-bit RGBA is 256 MB of rows, just inside the decode budget. Every
// row is Paeth-filtered, the costliest filter to undo; zero samples
// compress a thousand to one, so the file is small whatever its rows.
std::string worst_png(int depth, bool interlaced) {
  att::testing::PngRows rows;
  rows.width = 16384;
  rows.height = 1953;
  rows.depth = depth;
  rows.colour_type = 6;
  rows.interlaced = interlaced;
  rows.filter = 4;
  return att::testing::encode_png_rows(rows);
}

// Every segment kind at its bounds at once, in a 1024 x 768 picture: as
// many metadata segments as allowed (EXIF blocks, which the decoder keeps)
// carrying as many bytes as allowed, tables likewise, and the most fill and
// stray bytes; 19 MiB in all.
std::string worst_marker_flood() {
  namespace t = att::testing;
  t::JpegLayout layout;
  layout.width = 1024;
  layout.height = 768;
  layout.progressive = false;
  std::string base = t::encode_layout(layout);
  auto is_metadata = [](unsigned m) { return (m >= 0xE0 && m <= 0xEF) || m == 0xFE; };
  auto is_table = [](unsigned m) { return m == 0xC4 || m == 0xCC || m == 0xDB || m == 0xDD; };
  // `count` segments of `code` sharing `bytes` as evenly as lengths allow.
  auto spread = [](unsigned code, std::uint64_t count, std::uint64_t bytes,
                   const std::function<std::string(std::size_t)>& body) {
    std::string out;
    for (std::uint64_t i = 0; i < count; ++i) {
      std::uint64_t share = bytes / (count - i);
      out += t::segment(code, body(static_cast<std::size_t>(share - 4)));
      bytes -= share;
    }
    return out;
  };
  auto metadata = t::segments_where(base, is_metadata);
  auto tables = t::segments_where(base, is_table);
  std::string flood = spread(0xE1, att::codec::kJpegMetadataBound.count - metadata.count,
                             att::codec::kJpegMetadataBound.bytes - metadata.bytes,
                             [](std::size_t n) { return t::exif_body(n); }) +
                      spread(0xC4, att::codec::kJpegTableBound.count - tables.count,
                             att::codec::kJpegTableBound.bytes - tables.bytes, t::dht_body) +
                      std::string(att::codec::kMaxJpegStrayBytes, '\0') +
                      std::string(att::codec::kMaxJpegFillBytes, '\xFF');
  return t::inserted(base, 2, flood);
}

// The decoder's cost of every worst input, for the closing lines.
std::map<std::string, DecoderCost>& worst_costs() {
  static std::map<std::string, DecoderCost> costs;
  return costs;
}

// Imports one worst input, accepted or refused: its time, file size, the
// peak memory of a child that imports it alone (the app's side), and the
// decoder's CPU time and peak memory as the kernel counted them.
void import_worst(benchmark::State& state, const std::string& name, const std::string& bytes) {
  Fixture& f = fixture();
  fs::path file = f.dir / name;
  std::ofstream(file, std::ios::binary) << bytes;
  time_imports(state, f.dir / "worst", bytes, std::nullopt, Refusals::Timed);
  state.counters["file_KB"] = static_cast<double>(bytes.size()) / 1024.0;
  state.counters["peak_rss_MB"] = child_import_peak_mb(f, file);
  auto cost = decoder_cost(bytes);
  state.counters["decoder_cpu_s"] = cost.cpu_s;
  state.counters["decoder_peak_MB"] = cost.peak_mb;
  state.counters["accepted"] = cost.answer == "accepted" ? 1 : 0;
  worst_costs()[name] = cost;
}

#define WORST(name, make)                         \
  void BM_Worst_##name(benchmark::State& state) { \
    static const std::string bytes = make;        \
    import_worst(state, #name, bytes);            \
  }                                               \
  BENCHMARK(BM_Worst_##name)->Unit(benchmark::kMillisecond)->Repetitions(3)->UseRealTime()

WORST(JpegBaselineHuffman, worst_baseline_jpeg());
WORST(JpegProgressiveHuffman, worst_progressive_jpeg());
WORST(JpegArithmeticSequentialCmyk, worst_arithmetic_sequential_cmyk());
WORST(JpegArithmeticSequential444, worst_arithmetic_sequential_444());
WORST(JpegArithmeticSingleCoefficientScans, worst_arithmetic_single_coefficient_scans());
WORST(JpegSingleCoefficientScans, worst_single_coefficient_scans());
WORST(JpegDcScansCmyk, worst_dc_scans_cmyk());
WORST(JpegExifLoop, worst_exif_jpeg());
WORST(PngExifLoop, worst_exif_png());
WORST(Apng, worst_apng());
WORST(PngRgba8, worst_png(8, false));
WORST(PngRgba16, worst_png(16, false));
WORST(PngRgba16Adam7, worst_png(16, true));
WORST(JpegMarkerFlood, worst_marker_flood());
// Stages the header pricing does not count; the decoder's limits bound them.
WORST(CmykSegmentedProfile34KB,
      att::testing::cmyk_jpeg(16, 16, att::testing::mpe_cmyk_profile(88)));
WORST(YcckProgressiveSegmentedProfile,
      att::testing::cmyk_jpeg(16, 16, att::testing::mpe_cmyk_profile(88), true, true));
WORST(CmykSegmentedProfile163KB,
      att::testing::cmyk_jpeg(16, 16, att::testing::mpe_cmyk_profile(420)));
WORST(PngOneByteIdatChunks, att::testing::one_byte_idat_png(250000));
WORST(PngEmptyPrivateChunks, att::testing::private_chunk_flood_png(1000000));
WORST(JpegCmykComponentScans, att::testing::cmyk_component_scans(4096, 5400, 27));
WORST(Jpeg3x3Sampling, att::testing::sampled_jpeg(16384, 1953, 3, 3));

// The ordinary set: what cameras, phones, photo editors and screens make,
// each timed as an import, with its decoder's CPU time beside the limit
// priced for it.
std::map<std::string, DecoderCost>& ordinary_costs() {
  static std::map<std::string, DecoderCost> costs;
  return costs;
}

void BM_Ordinary(benchmark::State& state, const att::testing::OrdinaryPicture& picture) {
  static std::map<std::string, std::string> made;
  auto& bytes = made[picture.name];
  if (bytes.empty()) bytes = picture.make();
  Fixture& f = fixture();
  time_imports(state, f.dir / "ordinary", bytes, std::nullopt);
  auto cost = decoder_cost(bytes);
  state.counters["decoder_cpu_s"] = cost.cpu_s;
  state.counters["cpu_limit_s"] = static_cast<double>(cost.cpu_limit_s);
  state.counters["decoder_peak_MB"] = cost.peak_mb;
  ordinary_costs()[picture.name] = cost;
}

[[maybe_unused]] const bool ordinary_registered = [] {
  static const auto pictures = att::testing::ordinary_pictures();
  for (const auto& picture : pictures)
    benchmark::RegisterBenchmark(("BM_Ordinary/" + picture.name).c_str(), BM_Ordinary, picture)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1)
        ->UseRealTime();
  return true;
}();

// The largest plain JPEG: one sequential scan of flat grey.
void BM_LargestPlainJpeg(benchmark::State& state) {
  static const std::string bytes = att::testing::encode_layout(wide_layout());
  import_worst(state, "plain", bytes);
}
BENCHMARK(BM_LargestPlainJpeg)->Unit(benchmark::kMillisecond)->Repetitions(3)->UseRealTime();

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
  if (argc == 5 && std::string(argv[1]) == "--import-once")
    return import_once(argv[2], argv[3], argv[4]);
  benchmark::Initialize(&argc, argv);
  MedianReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto ours = reporter.medians_ms.find("BM_ZarnImport");
  auto theirs = reporter.medians_ms.find("BM_Vipsthumbnail");
  if (ours != reporter.medians_ms.end() && theirs != reporter.medians_ms.end()) {
    std::printf("median import %.1f ms, vipsthumbnail %.1f ms, ratio %.2f\n", ours->second,
                theirs->second, ours->second / theirs->second);
  }
  // The worst ordinary picture's CPU time beside its limit and the ceiling.
  const std::pair<const std::string, DecoderCost>* worst_ordinary = nullptr;
  double worst_share = 0;
  for (const auto& entry : ordinary_costs()) {
    const auto& cost = entry.second;
    std::printf("ordinary %-40s %-10s cpu %.2f s of %llu s, peak %.0f MB\n", entry.first.c_str(),
                cost.answer.c_str(), cost.cpu_s, static_cast<unsigned long long>(cost.cpu_limit_s),
                cost.peak_mb);
    double share = cost.cpu_limit_s == 0 ? 1 : cost.cpu_s / static_cast<double>(cost.cpu_limit_s);
    if (worst_ordinary == nullptr || share > worst_share) {
      worst_ordinary = &entry;
      worst_share = share;
    }
  }
  if (worst_ordinary != nullptr) {
    std::printf(
        "worst ordinary picture: %s, cpu %.2f s of its limit %llu s (%.0f%%), ceiling %llu s\n",
        worst_ordinary->first.c_str(), worst_ordinary->second.cpu_s,
        static_cast<unsigned long long>(worst_ordinary->second.cpu_limit_s), worst_share * 100,
        static_cast<unsigned long long>(att::decoder::default_limits().cpu_seconds));
  }
  // The decoder's cost of each worst input, and the worst accepted one by
  // CPU time and by peak memory.
  const std::pair<const std::string, DecoderCost>*by_cpu = nullptr, *by_memory = nullptr;
  for (const auto& entry : worst_costs()) {
    const auto& [name, cost] = entry;
    std::printf("decoder %-40s %-28s cpu %.2f s, peak %.0f MB\n", name.c_str(), cost.answer.c_str(),
                cost.cpu_s, cost.peak_mb);
    if (cost.answer != "accepted") continue;
    if (by_cpu == nullptr || cost.cpu_s > by_cpu->second.cpu_s) by_cpu = &entry;
    if (by_memory == nullptr || cost.peak_mb > by_memory->second.peak_mb) by_memory = &entry;
  }
  if (by_cpu != nullptr) {
    std::printf("worst accepted by CPU: %s, %.2f s, %.0f MB; by memory: %s, %.2f s, %.0f MB\n",
                by_cpu->first.c_str(), by_cpu->second.cpu_s, by_cpu->second.peak_mb,
                by_memory->first.c_str(), by_memory->second.cpu_s, by_memory->second.peak_mb);
  }
  benchmark::Shutdown();
  return 0;
}
