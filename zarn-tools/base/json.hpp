// JSON helpers shared by every record: a strict reader that can refuse
// repeated keys, compact writers, an equality that keeps integers and floats
// apart, and typed field lookups that name the first problem.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "zarn-tools/base/error.hpp"

namespace zarn::json {

using Value = nlohmann::json;           // objects keep keys in byte order: free-form values
using Ordered = nlohmann::ordered_json; // objects keep insertion order: records

enum class Duplicates { Refuse, LastWins };

// Parses one JSON text. With Duplicates::Refuse a key repeated inside one
// object fails the whole text ("duplicate field `name`").
Result<Value> parse(std::string_view text, Duplicates duplicates = Duplicates::Refuse);
Result<Ordered> parse_ordered(std::string_view text,
                              Duplicates duplicates = Duplicates::Refuse);

// Compact text. Invalid UTF-8 inside strings is replaced by U+FFFD rather than
// throwing, so writing never fails.
std::string dump(const Value& value);
std::string dump(const Ordered& value);

// A copy of `value` whose objects, at every depth, have their keys in
// ascending byte order.
Value sorted(const Ordered& value);

// Structural equality in which 1 and 1.0 differ: integers (signed or
// unsigned) equal only integers of the same value, floats only floats.
bool equal(const Value& a, const Value& b);
bool equal(const Ordered& a, const Ordered& b);

// Name of the JSON type as error texts use it: "a string", "an object", ...
std::string_view type_name(const Value& value);
std::string_view type_name(const Ordered& value);

// Typed field lookups on an object. Required ones fail with "missing field
// `key`" or "invalid type for `key`: expected ..."; optional ones answer
// nothing for an absent key or null.
Result<std::string> required_string(const Value& object, std::string_view key);
Result<std::uint64_t> required_u64(const Value& object, std::string_view key);
Result<std::int64_t> required_i64(const Value& object, std::string_view key);
Result<bool> required_bool(const Value& object, std::string_view key);
Result<const Value*> required(const Value& object, std::string_view key);
Result<std::optional<std::string>> optional_string(const Value& object, std::string_view key);
Result<std::optional<std::uint64_t>> optional_u64(const Value& object, std::string_view key);
Result<std::optional<bool>> optional_bool(const Value& object, std::string_view key);

// Integer checks that refuse floats (1.0 is not an integer here).
std::optional<std::uint64_t> as_u64(const Value& value);
std::optional<std::int64_t> as_i64(const Value& value);

}  // namespace zarn::json
