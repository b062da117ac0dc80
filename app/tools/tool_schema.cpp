/*
 * Walks a JSON value and its schema side by side and turns each mismatch into a sentence.
 * validate_call drops "reason" from the required names in a copy of the schema, starts check at
 * the empty path and joins the first faults. check tests the type, then the enum, then passes the
 * value to the helper for its kind; the array and object helpers call check again with a longer
 * path. All append to one vector, so the order of the tests is the order of the message. Compiled
 * patterns are kept in a cache that all threads share.
 */
#include "app/tools/tool_schema.hpp"

#include <charconv>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "zarn-tools/text/regex.hpp"
#include "zarn-tools/text/text.hpp"

namespace zarn::tool_schema {
namespace {

using tools::text::char_count;
using tools::text::first_chars;

using tools::regex::Regex;

constexpr std::size_t kMaxErrors = 4;
constexpr std::size_t kMaxShownChars = 60;
// 57 characters and the three dots make 60, so a shortened value is as long as the longest one
// shown whole.
constexpr std::size_t kShownPrefixChars = 57;

// Compiled "pattern" keywords, shared by every check. An entry without an
// expression is a pattern that did not compile; it is never tried again.
std::shared_ptr<const Regex> regex_for(const std::string& pattern) {
  static std::mutex mutex;
  static std::map<std::string, std::shared_ptr<const Regex>> cache;
  // Held through the compile as well, so lookup and insertion are one step and two threads cannot
  // compile the same pattern at once.
  std::lock_guard lock(mutex);
  auto it = cache.find(pattern);
  if (it != cache.end()) return it->second;
  // Regex treats a bad pattern as a programming error, and a schema's
  // pattern is data here: try the compile first. "$" means the end of the
  // value, never "before a final line feed": "^[a-z]+$" must refuse "abc\n".
  constexpr uint32_t kExtra = PCRE2_DOLLAR_ENDONLY;
  int error = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* probe = pcre2_compile(
      reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
      PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF | PCRE2_USE_OFFSET_LIMIT | kExtra, &error,
      &offset, nullptr);
  std::shared_ptr<const Regex> compiled;
  if (probe != nullptr) {
    // The probe only answers whether the pattern compiles. Regex is built from the text again,
    // with the same kExtra, so "$" keeps its strict meaning in use.
    pcre2_code_free(probe);
    compiled = std::make_shared<const Regex>(pattern, "tool schema pattern", kExtra);
  }
  cache.emplace(pattern, compiled);
  return compiled;
}

// Shortest plain decimal that reads back as the same double: 1, 0.5, never 1e3.
std::string plain_number(double v) {
  // Fixed notation can be long: the largest double has 309 digits, and 5e-324 has 323 zeros after
  // the point before its 5. Both fit here.
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (ec != std::errc()) return fmt::format("{}", v);
  return std::string(buf, end);
}

// The top level has an empty path, so "a" there stays "a" without a leading dot; under "a", "b"
// becomes "a.b".
std::string member_path(const std::string& parent, std::string_view key) {
  return parent.empty() ? std::string(key) : fmt::format("{}.{}", parent, key);
}

// Gives nothing both for an absent keyword and for one that is no such integer. Callers then skip
// the limit, so a maxLength of 1.5 limits nothing.
std::optional<std::uint64_t> non_negative_integer(const json::Value& schema, const char* key) {
  auto it = schema.find(key);
  if (it == schema.end()) return std::nullopt;
  return json::as_u64(*it);
}

bool listed_required(const json::Value& schema, std::string_view key) {
  auto it = schema.find("required");
  if (it == schema.end() || !it->is_array()) return false;
  for (const auto& r : *it)
    if (r.is_string() && r.get_ref<const std::string&>() == key) return true;
  return false;
}

// Both bounds are inclusive, and value and bound are compared as doubles, so an integer may be
// held against 2.5.
void check_number(const json::Value& schema, const json::Value& value, const std::string& path,
                  std::vector<std::string>& errors) {
  const double v = value.get<double>();
  if (auto it = schema.find("minimum"); it != schema.end() && it->is_number()) {
    const double min = it->get<double>();
    if (v < min) errors.push_back(fmt::format("`{}` must be at least {}", path, plain_number(min)));
  }
  if (auto it = schema.find("maximum"); it != schema.end() && it->is_number()) {
    const double max = it->get<double>();
    if (v > max) errors.push_back(fmt::format("`{}` must be at most {}", path, plain_number(max)));
  }
}

void check_string(const json::Value& schema, const std::string& s, const std::string& path,
                  std::vector<std::string>& errors) {
  const std::size_t length = char_count(s);
  if (auto max = non_negative_integer(schema, "maxLength"); max && length > *max)
    errors.push_back(fmt::format("`{}` is too long (at most {} characters)", path, *max));
  if (auto min = non_negative_integer(schema, "minLength"); min && length < *min)
    errors.push_back(fmt::format("`{}` is too short (at least {} characters)", path, *min));
  if (auto it = schema.find("pattern"); it != schema.end() && it->is_string()) {
    auto re = regex_for(it->get_ref<const std::string&>());
    // This is a search, not a match of the whole value: "b+" accepts "abbc", and a schema that
    // means the whole value must write "^" and "$". A pattern that did not compile matches
    // nothing, so every string fails it.
    const bool matches = re != nullptr && tools::regex::Matcher::for_this_thread().find(
                                              *re, s, 0) == tools::regex::Found::Match;
    if (!matches) errors.push_back(fmt::format("`{}` does not have the allowed form", path));
  }
}

void check_array(const json::Value& schema, const json::Value& value, const std::string& path,
                 std::vector<std::string>& errors) {
  if (auto max = non_negative_integer(schema, "maxItems"); max && value.size() > *max)
    errors.push_back(fmt::format("`{}` has too many items (at most {})", path, *max));
  if (auto min = non_negative_integer(schema, "minItems"); min && value.size() < *min)
    errors.push_back(fmt::format("`{}` needs at least {} items", path, *min));
  // Only one schema for all items is applied; `items` in any other form is passed over.
  if (auto items = schema.find("items"); items != schema.end() && items->is_object()) {
    for (std::size_t i = 0; i < value.size(); ++i)
      check(*items, value[i], fmt::format("{}[{}]", path, i), errors);
  }
}

void check_object(const json::Value& schema, const json::Value& value, const std::string& path,
                  std::vector<std::string>& errors) {
  if (auto req = schema.find("required"); req != schema.end() && req->is_array()) {
    for (const auto& r : *req) {
      if (!r.is_string()) continue;
      const auto& key = r.get_ref<const std::string&>();
      auto member = value.find(key);
      // A required member given as null is reported here and, since the loop over the properties
      // does not skip it, is also tested against its own schema. One null can thus give two
      // faults.
      if (member == value.end() || member->is_null())
        errors.push_back(fmt::format("`{}` is required", member_path(path, key)));
    }
  }
  const auto properties = schema.find("properties");
  const bool have_properties = properties != schema.end() && properties->is_object();
  // Only a literal false closes the object. With no usable `properties`, every key without the
  // "__" prefix is then reported.
  if (auto extra = schema.find("additionalProperties");
      extra != schema.end() && extra->is_boolean() && !extra->get<bool>()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      // "__" keys are approval additions that reach the tool's own check.
      if (it.key().starts_with("__")) continue;
      if (have_properties && properties->contains(it.key())) continue;
      errors.push_back(
          fmt::format("`{}` is not a parameter of this tool", member_path(path, it.key())));
    }
  }
  if (!have_properties) return;
  for (auto prop = properties->begin(); prop != properties->end(); ++prop) {
    auto member = value.find(prop.key());
    if (member == value.end()) continue;
    // An optional member given as null counts as not given.
    if (member->is_null() && !listed_required(schema, prop.key())) continue;
    check(prop.value(), *member, member_path(path, prop.key()), errors);
  }
}

}  // namespace

bool type_ok(std::string_view type_name, const json::Value& value) {
  if (type_name == "string") return value.is_string();
  if (type_name == "number") return value.is_number();
  if (type_name == "integer") {
    if (value.is_number_integer()) return true;
    if (!value.is_number_float()) return false;
    const double v = value.get<double>();
    // The finite test comes first because trunc leaves infinity unchanged, and it would otherwise
    // pass as whole.
    return std::isfinite(v) && std::trunc(v) == v;
  }
  if (type_name == "boolean") return value.is_boolean();
  if (type_name == "object") return value.is_object();
  if (type_name == "array") return value.is_array();
  if (type_name == "null") return value.is_null();
  return true;
}

void check(const json::Value& schema, const json::Value& value, const std::string& path,
           std::vector<std::string>& errors) {
  if (!schema.is_object() || schema.empty()) return;

  if (auto type = schema.find("type"); type != schema.end()) {
    // `tested` stays false when "type" is neither a string nor a list, and the keyword is then
    // ignored. An empty list does count as tested, and nothing can satisfy it.
    bool tested = false, ok = false;
    if (type->is_string()) {
      tested = true;
      ok = type_ok(type->get_ref<const std::string&>(), value);
    } else if (type->is_array()) {
      tested = true;
      for (const auto& t : *type)
        if (t.is_string() && type_ok(t.get_ref<const std::string&>(), value)) ok = true;
    }
    if (tested && !ok) {
      errors.push_back(
          fmt::format("`{}` has the wrong type (expected {})", path, json::dump(*type)));
      // Later keywords assume the right type, so going on would only add faults that follow from
      // this one.
      return;
    }
  }

  if (auto options = schema.find("enum"); options != schema.end() && options->is_array()) {
    bool found = false;
    std::string listed;
    for (const auto& option : *options) {
      // Equality here keeps integers and floats apart: 1.0 does not satisfy an enum of [1].
      if (json::equal(option, value)) found = true;
      if (!listed.empty()) listed += ", ";
      listed += json::dump(option);
    }
    if (!found) {
      std::string got = json::dump(value);
      if (char_count(got) > kMaxShownChars)
        got = std::string(first_chars(got, kShownPrefixChars)) + "...";
      errors.push_back(fmt::format("`{}` must be one of {} (got {})", path, listed, got));
      return;
    }
  }

  // The value's own type picks the helper, not the schema's "type". Bounds therefore work in a
  // schema without "type", and a minLength is ignored when the value is a number.
  if (value.is_number()) {
    check_number(schema, value, path, errors);
  } else if (value.is_string()) {
    check_string(schema, value.get_ref<const std::string&>(), path, errors);
  } else if (value.is_array()) {
    check_array(schema, value, path, errors);
  } else if (value.is_object()) {
    check_object(schema, value, path, errors);
  }
}

std::optional<std::string> validate_call(const json::Value& schema, const json::Value& input) {
  // A copy, because the caller's schema must keep "reason" among its required names. Only the
  // top-level list is changed; a nested "reason" is still demanded.
  json::Value copy = schema;
  if (copy.is_object()) {
    if (auto req = copy.find("required"); req != copy.end() && req->is_array()) {
      json::Value kept = json::Value::array();
      // Once off the list, "reason" is an optional member, so null is skipped too. If given with a
      // wrong type it is still reported through `properties`.
      for (auto& r : *req)
        if (!(r.is_string() && r.get_ref<const std::string&>() == "reason")) kept.push_back(r);
      *req = std::move(kept);
    }
  }
  std::vector<std::string> errors;
  check(copy, input, "", errors);
  if (errors.empty()) return std::nullopt;
  // The whole input has been walked by now; the cut shortens only the message, which does not say
  // that more faults exist.
  if (errors.size() > kMaxErrors) errors.resize(kMaxErrors);
  std::string joined;
  for (const auto& e : errors) {
    if (!joined.empty()) joined += "; ";
    joined += e;
  }
  return fmt::format("the input does not fit the tool's parameters: {}.", joined);
}

tools::ToolResult refused(std::string_view reason) {
  // The double braces build an object with one member, not an array of two strings.
  return tools::ToolResult{
      fmt::format("Not run: {}", reason), {}, json::Value{{"error", "invalid_input"}}};
}

}  // namespace zarn::tool_schema
