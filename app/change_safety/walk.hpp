// The size walker: measures files and folders and lists folders on a
// process-wide pool of worker threads, each walk bounded by a deadline and an
// entry budget, never following links and staying out of the user's
// privacy-protected folders. It also owns the Trash and cache tools' tunables.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/config/env.hpp"
#include "zarn-tools/base/error.hpp"
#include "zarn-tools/base/set_once.hpp"

namespace zarn::trash_tool::walk {

// One bounded setting, read once: by init_settings at start-up, or on first
// use (its default when the value is invalid then).
class Tunable {
 public:
  explicit Tunable(env::SettingSpec setting) : setting_(setting) {}
  std::uint32_t get();
  // Validates and keeps the value unless one is kept already.
  std::expected<void, std::string> init();

 private:
  env::SettingSpec setting_;
  SetOnce<std::uint32_t> value_;
};

Tunable& BUDGET();             // ZARN_CACHE_PREVIEW_TIMEOUT_SECONDS (20; 2..300)
Tunable& SIZE_WALK_ENTRIES();  // ZARN_SIZE_WALK_MAX_ENTRIES (50000; 1000..10000000)
Tunable& DISK_WALK_ENTRIES();  // ZARN_DISK_SCAN_MAX_ENTRIES (20000000; 100000..200000000)
Tunable& POOL_THREADS();       // ZARN_WALK_POOL_THREADS (24; 4..256)
Tunable& CACHE_MOVE_ITEMS();   // ZARN_CACHE_MOVE_MAX_ITEMS (50; 1..200)
Tunable& CACHE_MIN_MB();       // ZARN_CACHE_MIN_ITEM_MB (1; 0..1024)
Tunable& DISK_BUDGET();        // ZARN_DISK_SCAN_TIMEOUT_SECONDS (60; 5..1800)

// Start-up: the seven settings in order; the first invalid one's message.
std::expected<void, std::string> init_settings();
std::chrono::seconds preview_budget();
std::chrono::seconds disk_budget();

// The measured size of one path. Only Exact carries bytes: TooMany met more
// entries than its budget, Unknown ran out of time, lay in a protected place
// or never answered.
struct Size {
  enum class Kind { Exact, TooMany, Unknown };
  Kind kind = Kind::Unknown;
  std::uint64_t bytes = 0;

  static Size exact(std::uint64_t bytes) { return {Kind::Exact, bytes}; }
  static Size too_many() { return {Kind::TooMany, 0}; }
  static Size unknown() { return {Kind::Unknown, 0}; }
  std::optional<std::uint64_t> exact_bytes() const {
    return kind == Kind::Exact ? std::optional(bytes) : std::nullopt;
  }
  bool operator==(const Size&) const = default;
};

// One path looked up without following a final link.
struct Meta {
  std::uint64_t len = 0;
  std::uint64_t allocated = 0;  // 512-byte blocks times 512
  bool is_dir = false;
  bool is_symlink = false;
};

// The file system the walker sees; tests give a slow or synthetic one.
// Called from pool threads at the same time.
class Fs {
 public:
  virtual ~Fs() = default;
  // Full paths of the folder's entries, in the system's order; unreadable
  // entries skipped.
  virtual Result<std::vector<std::filesystem::path>> list(
      const std::filesystem::path& dir) const = 0;
  virtual Result<Meta> meta(const std::filesystem::path& path) const = 0;
};

class RealFs final : public Fs {
 public:
  Result<std::vector<std::filesystem::path>> list(const std::filesystem::path& dir) const override;
  Result<Meta> meta(const std::filesystem::path& path) const override;
};

std::shared_ptr<const Fs> real_fs();

struct WalkOptions {
  std::string home;
  std::uint64_t max_entries = 0;
  bool skip_protected = false;
  // A measured path may itself lie in a protected place (then only the
  // container folders stay out).
  bool protected_root_ok = false;
  bool allocated_size = false;
};

using Budget = std::chrono::steady_clock::duration;

// One Size per path, in order, by the deadline now + budget; whatever has not
// answered by then is Unknown. Jobs left running stop at their own deadline.
std::vector<Size> measure_all(std::shared_ptr<const Fs> fs,
                              const std::vector<std::filesystem::path>& paths,
                              const WalkOptions& options, Budget budget);

// Nothing when the listing did not finish within the budget.
std::optional<Result<std::vector<std::filesystem::path>>> list_within(
    std::shared_ptr<const Fs> fs, const std::filesystem::path& dir, Budget budget);

// Whether the path is one of the home folder's container or privacy folders
// (or inside one), by the path as given and its canonical form against the
// home as given and its canonical form; case ignored.
bool protected_location(const std::filesystem::path& path, std::string_view home, bool enabled,
                        bool containers_only);

// The lower-cased components of `path` below `base` (data-volume prefix
// dropped); nothing when it is not below it.
std::optional<std::vector<std::string>> rel_components(const std::filesystem::path& path,
                                                       std::string_view base);

// Whether a folder's entry is to be left out of a listing that will be
// measured: links always; when thorough also protected places, Apple's own
// caches and the caches of sandboxed apps.
bool skip_entry(const Fs& fs, const std::filesystem::path& folder,
                const std::filesystem::path& entry, std::string_view home, bool thorough);

struct ChildSize {
  std::filesystem::path path;
  std::uint64_t kb = 0;
};
// The folder's entries with their allocated sizes in KB, largest first, and
// how many were left out (skipped, unmeasured, or 1 when the folder could not
// be listed).
std::pair<std::vector<ChildSize>, std::size_t> children_sizes_kb(const std::filesystem::path& dir);
// The allocated size in KB; nothing when it could not be measured exactly.
std::optional<std::uint64_t> total_kb(const std::filesystem::path& path);
// The same for several paths, in order, measured side by side on the pool
// within one disk-scan budget.
std::vector<std::optional<std::uint64_t>> total_kb_all(
    const std::vector<std::filesystem::path>& paths);

// The process-wide pool: FIFO jobs, threads started on demand one at a time
// while none is idle, up to the cap; threads are never stopped.
class Pool {
 public:
  static Pool& get();
  void submit(std::function<void()> job);
  std::size_t started() const;
  std::size_t cap() const;

 private:
  explicit Pool(std::size_t cap);
  struct State;
  static void worker(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace zarn::trash_tool::walk
