// The closed allow-lists of programs and arguments that may run without
// asking on macOS and other POSIX systems, and the per-thread relaxations.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zarn-tools/policy/line/lexer.hpp"

namespace zarn::tools::argv_policy {

using Words = std::vector<std::string>;

// The rule an option value must satisfy (every value is first 1 to 200 bytes).
struct ValueRule {
  enum class Kind : std::uint8_t { Number, Token, OneOf, Format, FieldList, SortKey };
  Kind kind;
  std::uint32_t max = 0;                    // Number
  std::vector<std::string_view> choices{};  // OneOf
};

struct ArgSpec {
  std::string_view cluster;             // single letters after one "-"
  std::vector<std::string_view> flags;  // exact words allowed anywhere
  std::vector<std::pair<std::string_view, ValueRule>> values;
  bool numeric_counts = false;  // "-20" style counts
};

// Whether this program with exactly these arguments may run without asking.
// The program word is compared case-sensitively; `os` is MacOs or Posix.
bool posix_ok(std::string_view program, const Words& args, shell_policy::Os os);

// The operands (neither options nor option values), or nothing when an
// argument breaks the option table.
std::optional<Words> parse(const Words& args, const ArgSpec& options);

bool val_ok(const ValueRule& rule, std::string_view value);

// Keeps operands away from network mounts, device files and ~user forms; a
// path in the user's own home is judged as its "~/" form.
bool posix_path_ok(std::string_view path);
bool meta_paths_ok(const Words& operands);
bool content_paths_ok(const Words& operands);
bool pat_quoted_ok(std::string_view pattern);
bool find_ok(const Words& args);
bool log_show_ok(const Words& args);
bool spec_domain_ok(std::string_view domain);
bool is_disk_id(std::string_view word);

// The per-thread relaxations: metadata operands may hold globs (and du skips
// its privacy-folder test); content operands skip the read policy.
bool globs_ok();
bool roots_off();

// Turns ROOTS_OFF on for its lifetime on this thread and restores the
// previous value (so an outer "on" survives).
class RootsOff {
 public:
  RootsOff();
  ~RootsOff();
  RootsOff(const RootsOff&) = delete;
  RootsOff& operator=(const RootsOff&) = delete;

 private:
  bool previous_;
};

// Turns GLOBS_OK on for its lifetime on this thread and restores it.
class GlobsOk {
 public:
  GlobsOk();
  ~GlobsOk();
  GlobsOk(const GlobsOk&) = delete;
  GlobsOk& operator=(const GlobsOk&) = delete;

 private:
  bool previous_;
};

// Both relaxations: ROOTS_OFF then GLOBS_OK on, GLOBS_OK restored first.
class Relaxed {
 public:
  Relaxed() = default;

 private:
  RootsOff roots_;
  GlobsOk globs_;
};

// Runs `op` with ROOTS_OFF on and restores it afterwards.
template <class Op>
auto with_roots_off(Op&& op) {
  RootsOff scope;
  return op();
}

}  // namespace zarn::tools::argv_policy
