/*
 * Parses both version texts into numbers and pre-release identifiers, then compares them field by
 * field, stopping at the first difference. Parsing cuts the text from the right: build part,
 * pre-release, then the three numbers. The comparison relies on what parsing has refused, above
 * all leading zeros.
 */
#include "shell/semver.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace zarn::shell {
namespace {

// The identifiers are views into the parsed text, so a Version must not outlive it.
struct Version {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string_view> pre;  // empty: a release
};

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// At most 19 digits are taken: the largest such number, 10^19 - 1, still fits 64 bits, so the loop
// cannot overflow.
std::optional<std::uint64_t> number(std::string_view s) {
  if (!all_digits(s) || (s.size() > 1 && s[0] == '0') || s.size() > 19) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) v = v * 10 + static_cast<std::uint64_t>(c - '0');
  return v;
}

bool identifier_ok(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    const bool ok =
        (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Empty pieces are kept, so "1.2." gives "1", "2" and "", and the callers can refuse the empty
// one.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t at = s.find(sep, start);
    out.push_back(s.substr(start, at == std::string_view::npos ? at : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

std::optional<Version> parse(std::string_view text) {
  // The build part goes first because it may hold a dash itself: in "1.0.0+a-b" that dash starts
  // no pre-release.
  if (auto plus = text.find('+'); plus != std::string_view::npos) {
    for (auto id : split(text.substr(plus + 1), '.'))
      if (!identifier_ok(id)) return std::nullopt;
    text = text.substr(0, plus);
  }
  Version v;
  // Cut at the first dash; later ones belong to the identifiers, so "1.0.0-a-b" has the single
  // identifier "a-b".
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    v.pre = split(text.substr(dash + 1), '.');
    for (auto id : v.pre) {
      if (!identifier_ok(id)) return std::nullopt;
      if (all_digits(id) && id.size() > 1 && id[0] == '0') return std::nullopt;
    }
    text = text.substr(0, dash);
  }
  auto core = split(text, '.');
  if (core.size() != 3) return std::nullopt;
  auto a = number(core[0]), b = number(core[1]), c = number(core[2]);
  if (!a || !b || !c) return std::nullopt;
  v.major = *a, v.minor = *b, v.patch = *c;
  return v;
}

std::strong_ordering compare_pre(const std::vector<std::string_view>& l,
                                 const std::vector<std::string_view>& r) {
  // The sizes are swapped on purpose: a release against "rc.1" compares 2 with 0 and is greater;
  // two releases compare 0 with 0.
  if (l.empty() || r.empty()) return r.size() <=> l.size();  // a release is greater
  for (std::size_t i = 0; i < l.size() && i < r.size(); ++i) {
    const bool ln = all_digits(l[i]), rn = all_digits(r[i]);
    if (ln && rn) {
      // Without leading zeros the longer number is the larger, so "10" beats "9" by length.
      // Nothing is converted, so identifiers of any length compare without overflow.
      if (l[i].size() != r[i].size()) return l[i].size() <=> r[i].size();
      if (auto c = l[i].compare(r[i]); c != 0) return c <=> 0;
    } else if (ln != rn) {
      return ln ? std::strong_ordering::less : std::strong_ordering::greater;
    } else if (auto c = l[i].compare(r[i]); c != 0) {
      return c <=> 0;
    }
  }
  // All shared identifiers are equal, so the longer list wins: "alpha.1" has 2 against 1 for
  // "alpha".
  return l.size() <=> r.size();
}

}  // namespace

bool is_semver(std::string_view text) { return parse(text).has_value(); }

Result<std::strong_ordering> compare_versions(std::string_view left, std::string_view right) {
  auto l = parse(left);
  if (!l) return fail(fmt::format("not a semantic version: {:?}", std::string(left)));
  auto r = parse(right);
  if (!r) return fail(fmt::format("not a semantic version: {:?}", std::string(right)));
  if (auto c = l->major <=> r->major; c != 0) return c;
  if (auto c = l->minor <=> r->minor; c != 0) return c;
  if (auto c = l->patch <=> r->patch; c != 0) return c;
  return compare_pre(l->pre, r->pre);
}

}  // namespace zarn::shell
