/*
 * Reads whole-number settings through a lookup function, so the same parsing serves the process
 * environment and a test's own values. The text found is trimmed, parsed digit by digit and only
 * then held against the bounds. Unset or blank text gives the default, and other text that does
 * not fit gives a message. Nothing is cached, so a changed variable is seen on the next read.
 */
#include "app/config/env.hpp"

#include <cstdlib>

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "app/config/identity.hpp"
#include "zarn-tools/text/text.hpp"

namespace zarn::env {
namespace {

// Decodes one code point forward from i or backward before it, and moves i across it only if it is
// white space. Malformed text decodes to a negative value and so ends the trim. A trailing
// no-break space, C2 A0, moves i back by two bytes.
bool is_space_at(std::string_view s, std::size_t& i, bool forward) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  const auto len = static_cast<std::int32_t>(s.size());
  std::int32_t pos = static_cast<std::int32_t>(i);
  UChar32 c;
  if (forward) {
    U8_NEXT(p, pos, len, c);
  } else {
    U8_PREV(p, 0, pos, c);
  }
  if (c < 0 || !u_isUWhiteSpace(c)) return false;
  i = static_cast<std::size_t>(pos);
  return true;
}

}  // namespace

std::optional<std::string> environment(std::string_view name) {
  // getenv needs a terminated string, which a string_view does not promise, hence the copy.
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr) return std::nullopt;
  std::string_view value(v);
  if (!tools::text::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> no_environment(std::string_view) { return std::nullopt; }

std::string_view trim_unicode_space(tools::text::BorrowedText borrowed) {
  std::string_view text = borrowed;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t next = start;
    if (!is_space_at(text, next, true)) break;
    start = next;
  }
  std::size_t end = text.size();
  // Blank text was used up by the first loop, so start equals end and the result is empty.
  while (end > start) {
    std::size_t prev = end;
    if (!is_space_at(text, prev, false)) break;
    end = prev;
  }
  return text.substr(start, end - start);
}

std::expected<std::uint32_t, std::string> read_setting(const Lookup& lookup,
                                                       const SettingSpec& setting) {
  auto raw = lookup(setting.name);
  if (!raw) return setting.default_value;
  std::string_view value = trim_unicode_space(*raw);
  if (value.empty()) return setting.default_value;

  auto invalid = [&] {
    return std::unexpected(fmt::format("{} must be a whole number from {} to {} (got \"{}\")",
                                       setting.name, setting.min, setting.max, value));
  };
  std::string_view digits = value;
  // Drops a single plus: "+42" gives 42, while "++5" fails on the second sign and "+" is left
  // empty.
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return invalid();
  std::uint64_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return invalid();
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    // Checking after every digit keeps v within 32 bits before the next step, so the 64-bit
    // product cannot overflow however long the text is.
    if (v > UINT32_MAX) return invalid();
  }
  if (v < setting.min || v > setting.max) return invalid();
  return static_cast<std::uint32_t>(v);
}

std::uint32_t read_or_default(const SettingSpec& setting) {
  auto v = read_setting(environment, setting);
  return v ? *v : setting.default_value;
}

json::Ordered app_env() {
  json::Ordered env = json::Ordered::object();
  env["productName"] = context::kProductName;
  env["urlScheme"] = context::kUrlScheme;
  return env;
}

}  // namespace zarn::env
