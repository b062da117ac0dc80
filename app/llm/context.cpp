/*
 * Turns token counts into fullness levels and moves snapshots between the struct and JSON.
 * level_for_tokens() decides the level for both directions: from_input_tokens() stores its answer,
 * and is_valid() computes it again to check a snapshot from elsewhere. Reading runs through
 * from_json(), which checks presence, types and ranges but not the policy, so a caller still has
 * to ask is_valid(). The first bad field ends the reading with an error.
 */
#include "app/llm/context.hpp"

#include <array>
#include <limits>

#include <fmt/format.h>

namespace zarn::agent::llm_client::context {
namespace {

// from_json() finds fields by their position here: 1 to 4 are the 32-bit counts, 5 is the level, 7
// the reservation. A changed order would put values into the wrong members. to_json() spells the
// keys itself, so a renamed key has to change in both places.
constexpr std::array<std::string_view, 8> kKeys = {
    "policyVersion", "inputTokens", "inputLimit",     "outputReserve",
    "totalLimit",    "level",       "countingMethod", "reservationMicrousd"};

// The caller's max is checked before any narrowing, so a value too large for its field is refused
// and not cut down.
Result<std::uint64_t> number(const json::Value& v, std::string_view key, std::uint64_t max) {
  auto n = json::as_u64(v);
  if (!n || *n > max)
    return fail(fmt::format("invalid value for `{}`: expected a whole number up to {}", key, max));
  return *n;
}

Result<std::string> string(const json::Value& v, std::string_view key) {
  if (!v.is_string()) return fail(fmt::format("invalid type for `{}`: expected a string", key));
  return v.get<std::string>();
}

// Compares with level_word(), so reading and writing cannot drift apart. The match is exact, and a
// value that is no string gives the same error as an unknown word.
Result<ContextLevel> read_level(const json::Value& v) {
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    for (auto l : {ContextLevel::Normal, ContextLevel::Warning, ContextLevel::Critical,
                   ContextLevel::Blocked})
      if (s == level_word(l)) return l;
  }
  return fail("invalid value for `level`");
}

}  // namespace

std::string_view level_word(ContextLevel level) {
  switch (level) {
    case ContextLevel::Normal:
      return "normal";
    case ContextLevel::Warning:
      return "warning";
    case ContextLevel::Critical:
      return "critical";
    case ContextLevel::Blocked:
      return "blocked";
  }
  // Reached only by a value outside the four enumerators, such as one made by a cast.
  return "normal";
}

ContextLevel level_for_tokens(std::uint32_t t, std::uint32_t limit) {
  // 64-bit products: a limit outside the policy must not wrap into a wrong level.
  const std::uint64_t l = limit;
  // The order matters, since each test relies on the higher ones having failed. A limit of 0 makes
  // every count blocked.
  if (t >= l) return ContextLevel::Blocked;
  // Adding 9 before dividing by 10, and 3 before dividing by 4 below, rounds up. For 61440 the
  // results are 55296 and 46080; for a limit of 10, three quarters is 7.5 and the warning starts
  // at 8.
  if (t >= (9 * l + 9) / 10) return ContextLevel::Critical;
  if (t >= (3 * l + 3) / 4) return ContextLevel::Warning;
  return ContextLevel::Normal;
}

ContextSnapshot ContextSnapshot::from_input_tokens(std::uint32_t input_tokens,
                                                   std::uint64_t reservation_microusd) {
  // Equals the total of 65536 less the reserve of 4096, the sum that is_valid() checks.
  constexpr std::uint32_t kLimit = 61440;
  return ContextSnapshot{std::string(kPolicyVersion),
                         input_tokens,
                         kLimit,
                         4096,
                         65536,
                         level_for_tokens(input_tokens, kLimit),
                         std::string(kCountingMethod),
                         reservation_microusd};
}

bool ContextSnapshot::is_valid() const {
  if (policy_version != kPolicyVersion) return false;
  if (total_limit < 65536 || total_limit > 1'000'000) return false;
  if (output_reserve != 4096) return false;
  // Together with the range above this keeps the input limit between 61440 and 995904. The sum is
  // made in 64 bits so that a huge limit cannot wrap.
  if (static_cast<std::uint64_t>(input_limit) + 4096 != total_limit) return false;
  if (counting_method != kCountingMethod) return false;
  return level == level_for_tokens(input_tokens, input_limit);
}

json::Ordered ContextSnapshot::to_json() const {
  // The ordered form keeps keys as they were inserted, so these assignments fix the order in the
  // text.
  json::Ordered o = json::Ordered::object();
  o["policyVersion"] = policy_version;
  o["inputTokens"] = input_tokens;
  o["inputLimit"] = input_limit;
  o["outputReserve"] = output_reserve;
  o["totalLimit"] = total_limit;
  o["level"] = std::string(level_word(level));
  o["countingMethod"] = counting_method;
  o["reservationMicrousd"] = reservation_microusd;
  return o;
}

std::string ContextSnapshot::to_json_text() const { return json::dump(to_json()); }

Result<ContextSnapshot> ContextSnapshot::from_json(const json::Value& value) {
  // Only the object form: a list of eight values in key order is not a
  // snapshot, whoever sends it.
  if (!value.is_object()) return fail("expected a context snapshot object");
  // Pointers into value, filled for all keys before any is read; a missing key is therefore
  // reported ahead of a wrong type.
  std::array<const json::Value*, 8> fields{};
  for (std::size_t i = 0; i < 8; ++i) {
    auto it = value.find(std::string(kKeys[i]));
    if (it == value.end()) return fail(fmt::format("missing field `{}`", kKeys[i]));
    fields[i] = &*it;
  }
  constexpr std::uint64_t u32 = std::numeric_limits<std::uint32_t>::max();
  ContextSnapshot s;
  auto pv = string(*fields[0], kKeys[0]);
  if (!pv) return std::unexpected(pv.error());
  s.policy_version = std::move(*pv);
  // Has to follow the order of kKeys from index 1 on, which is why the loop reads i + 1.
  std::uint32_t* nums[] = {&s.input_tokens, &s.input_limit, &s.output_reserve, &s.total_limit};
  for (std::size_t i = 0; i < 4; ++i) {
    auto n = number(*fields[i + 1], kKeys[i + 1], u32);
    if (!n) return std::unexpected(n.error());
    *nums[i] = static_cast<std::uint32_t>(*n);
  }
  auto lv = read_level(*fields[5]);
  if (!lv) return std::unexpected(lv.error());
  s.level = *lv;
  auto cm = string(*fields[6], kKeys[6]);
  if (!cm) return std::unexpected(cm.error());
  s.counting_method = std::move(*cm);
  auto r = number(*fields[7], kKeys[7], std::numeric_limits<std::uint64_t>::max());
  if (!r) return std::unexpected(r.error());
  s.reservation_microusd = *r;
  return s;
}

Result<ContextSnapshot> ContextSnapshot::from_json_text(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return std::unexpected(v.error());
  return from_json(*v);
}

}  // namespace zarn::agent::llm_client::context
