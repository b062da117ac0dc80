/*
 * Reads, writes, compares and looks up JSON for both the key-sorted and the insertion-ordered
 * value types. Parsing, equality and type naming are templates in the unnamed namespace, with thin
 * public overloads for the two types. The typed lookups go through find(), then a type check, and
 * build their errors with wrong_type(). Library parse exceptions are turned into Result errors
 * here.
 */
#include "zarn-tools/base/json.hpp"

#include <set>
#include <vector>

#include <fmt/format.h>

namespace zarn::json {
namespace {

// Thrown from the parser callback to stop parsing at the first repeated key; parse_impl() catches
// it, so it does not reach callers.
struct DuplicateKey {
  std::string key;
};

template <class J>
Result<J> parse_impl(std::string_view text, Duplicates duplicates) {
  // Keys seen in each open object; arrays push nothing because the parser
  // reports keys only inside objects.
  std::vector<std::set<std::string>> open;
  // An empty callback leaves the parser's own handling in place, in which a later value replaces
  // an earlier one for the same key.
  typename J::parser_callback_t callback = nullptr;
  if (duplicates == Duplicates::Refuse) {
    callback = [&open](int, typename J::parse_event_t event, J& parsed) {
      using E = typename J::parse_event_t;
      switch (event) {
        case E::object_start:
          open.emplace_back();
          break;
        case E::key: {
          auto key = parsed.template get<std::string>();
          // insert() reports false when the key is already in the innermost open object's set. For
          // {"a":{"x":1,"x":2}} the inner set already holds "x", so the second one throws, while
          // the outer set holds just "a".
          if (!open.empty() && !open.back().insert(key).second) throw DuplicateKey{key};
          break;
        }
        // Dropping the finished object's keys makes the enclosing object current again, so its
        // later keys are checked against its own set.
        case E::object_end:
          if (!open.empty()) open.pop_back();
          break;
        default:
          break;
      }
      // Returning false would make the parser discard the value.
      return true;
    };
  }
  try {
    return J::parse(text.begin(), text.end(), callback);
  } catch (const DuplicateKey& d) {
    return fail(fmt::format("duplicate field `{}`", d.key));
  } catch (const nlohmann::json::exception& e) {
    return fail(e.what());
  }
}

// Numbers are settled before the general type test, because signed and unsigned integers have
// different type tags yet may hold the same value. Containers recurse so that the integer and
// float rule holds at depth; the library's own == would treat 1 and 1.0 as equal.
template <class J>
bool equal_impl(const J& a, const J& b) {
  const bool a_int = a.is_number_integer();  // true for signed and unsigned
  const bool b_int = b.is_number_integer();
  if (a_int || b_int) {
    if (!(a_int && b_int)) return false;
    if (a.is_number_unsigned() == b.is_number_unsigned()) return a == b;
    // Mixed signedness: a negative value can never equal an unsigned one.
    const J& s = a.is_number_unsigned() ? b : a;
    const J& u = a.is_number_unsigned() ? a : b;
    auto sv = s.template get<std::int64_t>();
    // The sign test must come before the cast, which would turn -1 into 2^64 - 1. A signed 5 and
    // an unsigned 5 pass both tests and are equal.
    return sv >= 0 && static_cast<std::uint64_t>(sv) == u.template get<std::uint64_t>();
  }
  if (a.is_number_float() || b.is_number_float()) {
    return a.is_number_float() && b.is_number_float() &&
           a.template get<double>() == b.template get<double>();
  }
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!equal_impl(a[i], b[i])) return false;
    return true;
  }
  if (a.is_object()) {
    // With equal sizes and unique keys, finding each of a's keys in b is enough; b cannot hold an
    // extra one. Lookup by key also means that member order does not affect the result, even for
    // Ordered.
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto other = b.find(it.key());
      if (other == b.end() || !equal_impl(it.value(), *other)) return false;
    }
    return true;
  }
  return a == b;
}

template <class J>
std::string_view type_name_impl(const J& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::object: return "an object";
    case nlohmann::json::value_t::array: return "an array";
    case nlohmann::json::value_t::string: return "a string";
    case nlohmann::json::value_t::boolean: return "a boolean";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned: return "an integer";
    case nlohmann::json::value_t::number_float: return "a float";
    case nlohmann::json::value_t::binary: return "binary data";
    case nlohmann::json::value_t::discarded: return "nothing";
  }
  return "unknown";
}

Error wrong_type(std::string_view key, std::string_view expected, const Value& got) {
  return Error{fmt::format("invalid type for `{}`: expected {}, found {}", key, expected,
                           type_name(got))};
}

// A value that is not an object is treated like an absent key, so required lookups on it report a
// missing field and optional ones answer nothing. The pointer refers into the object.
const Value* find(const Value& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

}  // namespace

Result<Value> parse(std::string_view text, Duplicates duplicates) {
  return parse_impl<Value>(text, duplicates);
}
Result<Ordered> parse_ordered(std::string_view text, Duplicates duplicates) {
  return parse_impl<Ordered>(text, duplicates);
}

std::string dump(const Value& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}
std::string dump(const Ordered& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Value sorted(const Ordered& value) {
  if (value.is_object()) {
    Value out = Value::object();
    // Value stores members in a sorted map, so inserting them is what orders the keys; the
    // recursion does the same for nested objects.
    for (auto it = value.begin(); it != value.end(); ++it) out[it.key()] = sorted(it.value());
    return out;
  }
  if (value.is_array()) {
    Value out = Value::array();
    for (const auto& item : value) out.push_back(sorted(item));
    return out;
  }
  // Scalars convert through their exact stored kind.
  switch (value.type()) {
    // Keeping signed, unsigned and float kinds apart avoids changing large integers or turning 1.0
    // into 1, which equal() would see as a difference.
    case nlohmann::json::value_t::number_integer: return Value(value.get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned: return Value(value.get<std::uint64_t>());
    case nlohmann::json::value_t::number_float: return Value(value.get<double>());
    case nlohmann::json::value_t::string: return Value(value.get<std::string>());
    case nlohmann::json::value_t::boolean: return Value(value.get<bool>());
    default: return Value();
  }
}

bool equal(const Value& a, const Value& b) { return equal_impl(a, b); }
bool equal(const Ordered& a, const Ordered& b) { return equal_impl(a, b); }

std::string_view type_name(const Value& value) { return type_name_impl(value); }
std::string_view type_name(const Ordered& value) { return type_name_impl(value); }

// A non-negative integer may be stored as signed when built in code, so both kinds are accepted: a
// signed 5 gives 5, while -1 and 1.0 give nothing.
std::optional<std::uint64_t> as_u64(const Value& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer()) {
    auto s = v.get<std::int64_t>();
    if (s >= 0) return static_cast<std::uint64_t>(s);
  }
  return std::nullopt;
}

std::optional<std::int64_t> as_i64(const Value& v) {
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    // The parser stores non-negative integers as unsigned, so the upper bound is checked before
    // the cast: 2^63 - 1 passes and 2^63 gives nothing.
    if (u <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(u);
    return std::nullopt;
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return std::nullopt;
}

// The returned pointer is into the caller's object and is valid only while that member exists. A
// null member counts as present, so the typed lookups then report a wrong type rather than a
// missing field.
Result<const Value*> required(const Value& object, std::string_view key) {
  const Value* v = find(object, key);
  if (v == nullptr) return fail(fmt::format("missing field `{}`", key));
  return v;
}

Result<std::string> required_string(const Value& object, std::string_view key) {
  auto v = required(object, key);
  // The error is wrapped again because the two Result types differ; its text passes through
  // unchanged.
  if (!v) return std::unexpected(v.error());
  if (!(*v)->is_string()) return std::unexpected(wrong_type(key, "a string", **v));
  return (*v)->get<std::string>();
}

Result<std::uint64_t> required_u64(const Value& object, std::string_view key) {
  auto v = required(object, key);
  if (!v) return std::unexpected(v.error());
  auto n = as_u64(**v);
  if (!n) return std::unexpected(wrong_type(key, "a non-negative integer", **v));
  return *n;
}

Result<std::int64_t> required_i64(const Value& object, std::string_view key) {
  auto v = required(object, key);
  if (!v) return std::unexpected(v.error());
  auto n = as_i64(**v);
  if (!n) return std::unexpected(wrong_type(key, "a 64-bit integer", **v));
  return *n;
}

Result<bool> required_bool(const Value& object, std::string_view key) {
  auto v = required(object, key);
  if (!v) return std::unexpected(v.error());
  if (!(*v)->is_boolean()) return std::unexpected(wrong_type(key, "a boolean", **v));
  return (*v)->get<bool>();
}

// Callers have three outcomes to tell apart: an error for a wrong type, a success with nothing for
// absent or null, and a success with a string. An empty string belongs to the last.
Result<std::optional<std::string>> optional_string(const Value& object, std::string_view key) {
  const Value* v = find(object, key);
  if (v == nullptr || v->is_null()) return std::optional<std::string>{};
  if (!v->is_string()) return std::unexpected(wrong_type(key, "a string", *v));
  return std::optional<std::string>{v->get<std::string>()};
}

Result<std::optional<std::uint64_t>> optional_u64(const Value& object, std::string_view key) {
  const Value* v = find(object, key);
  if (v == nullptr || v->is_null()) return std::optional<std::uint64_t>{};
  // A present but negative or fractional number is an error, not an absent value.
  auto n = as_u64(*v);
  if (!n) return std::unexpected(wrong_type(key, "a non-negative integer", *v));
  return std::optional<std::uint64_t>{*n};
}

Result<std::optional<bool>> optional_bool(const Value& object, std::string_view key) {
  const Value* v = find(object, key);
  if (v == nullptr || v->is_null()) return std::optional<bool>{};
  if (!v->is_boolean()) return std::unexpected(wrong_type(key, "a boolean", *v));
  return std::optional<bool>{v->get<bool>()};
}

}  // namespace zarn::json
