/*
 * Turns a reply body into a Response and writes a Response back as compact JSON. read_response
 * parses the text with repeated keys refused, then takes the fields one after another through
 * get_string, get_u32 and read_block; the first fault ends the read. Keys it does not look up are
 * ignored. write_response sets out the fixed keys by hand and leaves strings and free-form input
 * to json_writer.
 */
#include "app/llm/response.hpp"

#include <limits>

#include <fmt/format.h>

#include "app/llm/json_writer.hpp"

namespace zarn::agent::llm_client {
namespace {

Result<std::string> get_string(const json::Value& obj, const char* name) {
  auto it = obj.find(name);
  if (it == obj.end()) return fail(fmt::format("missing field `{}`", name));
  // A null is present but is no string, so it gives the type error and not the missing-field one.
  if (!it->is_string()) return fail(fmt::format("invalid type for `{}`", name));
  return it->get<std::string>();
}

Result<std::uint32_t> get_u32(const json::Value& obj, const char* name) {
  auto it = obj.find(name);
  if (it == obj.end()) return fail(fmt::format("missing field `{}`", name));
  auto n = json::as_u64(*it);
  // The range check has to come before the cast, which would turn 4294967296 into 0.
  if (!n || *n > std::numeric_limits<std::uint32_t>::max())
    return fail(fmt::format("invalid value for `{}`", name));
  return static_cast<std::uint32_t>(*n);
}

Result<ResponseBlock> read_block(const json::Value& v) {
  if (!v.is_object()) return fail("content block is not an object");
  // The tag is looked up by key, so it may stand anywhere in the block, not just first.
  auto type = get_string(v, "type");
  if (!type) return std::unexpected(type.error());
  if (*type == "text") {
    auto text = get_string(v, "text");
    if (!text) return std::unexpected(text.error());
    return ResponseText{std::move(*text)};
  }
  if (*type == "tool_use") {
    auto id = get_string(v, "id");
    if (!id) return std::unexpected(id.error());
    auto name = get_string(v, "name");
    if (!name) return std::unexpected(name.error());
    // The input is copied whatever its JSON type, null included; only a missing key is an error.
    auto input = v.find("input");
    if (input == v.end()) return fail("missing field `input`");
    return ResponseToolUse{std::move(*id), std::move(*name), *input};
  }
  return fail(fmt::format("unknown variant `{}`", *type));
}

}  // namespace

Result<Response> read_response(std::string_view body) {
  auto parsed = json::parse(body, json::Duplicates::Refuse);
  if (!parsed) return std::unexpected(parsed.error());
  const auto& v = *parsed;
  if (!v.is_object()) return fail("expected an object");
  Response r;
  // Each pair ties a member of the local r to its key, so one loop body fills four fields. The
  // order decides which fault is reported when several fields are bad.
  for (auto [field, name] : {std::pair{&r.id, "id"}, std::pair{&r.type, "type"},
                             std::pair{&r.role, "role"}, std::pair{&r.model, "model"}}) {
    auto s = get_string(v, name);
    if (!s) return std::unexpected(s.error());
    *field = std::move(*s);
  }
  auto content = v.find("content");
  if (content == v.end()) return fail("missing field `content`");
  if (!content->is_array()) return fail("invalid type for `content`");
  r.content.reserve(content->size());
  for (const auto& b : *content) {
    auto block = read_block(b);
    if (!block) return std::unexpected(block.error());
    r.content.push_back(std::move(*block));
  }
  // A missing key and a null both leave stop_reason empty, but another non-string value fails the
  // reply.
  if (auto sr = v.find("stop_reason"); sr != v.end() && !sr->is_null()) {
    if (!sr->is_string()) return fail("invalid type for `stop_reason`");
    r.stop_reason = sr->get<std::string>();
  }
  auto usage = v.find("usage");
  if (usage == v.end()) return fail("missing field `usage`");
  if (!usage->is_object()) return fail("invalid type for `usage`");
  auto in = get_u32(*usage, "input_tokens");
  if (!in) return std::unexpected(in.error());
  auto out = get_u32(*usage, "output_tokens");
  if (!out) return std::unexpected(out.error());
  r.usage = Usage{*in, *out};
  return r;
}

std::string write_response(const Response& r) {
  namespace jw = json_writer;
  std::string out = "{\"id\":";
  jw::string(out, r.id);
  out.append(",\"type\":");
  jw::string(out, r.type);
  out.append(",\"role\":");
  jw::string(out, r.role);
  out.append(",\"content\":[");
  for (std::size_t i = 0; i < r.content.size(); ++i) {
    if (i) out.push_back(',');
    if (const auto* t = std::get_if<ResponseText>(&r.content[i])) {
      out.append("{\"type\":\"text\",\"text\":");
      jw::string(out, t->text);
    } else {
      // This branch relies on ResponseBlock having just two alternatives. With a third one added,
      // std::get would throw here.
      const auto& u = std::get<ResponseToolUse>(r.content[i]);
      out.append("{\"type\":\"tool_use\",\"id\":");
      jw::string(out, u.id);
      out.append(",\"name\":");
      jw::string(out, u.name);
      out.append(",\"input\":");
      jw::value(out, u.input);
    }
    // Closes the object that either branch above left open.
    out.push_back('}');
  }
  out.append("],\"model\":");
  jw::string(out, r.model);
  out.append(",\"stop_reason\":");
  if (r.stop_reason) {
    jw::string(out, *r.stop_reason);
  } else {
    out.append("null");
  }
  // Doubled braces are fmt's way to write one, so the last four close both usage and the record:
  // counts 1 and 0 end the text with "output_tokens":0}}.
  out.append(fmt::format(",\"usage\":{{\"input_tokens\":{},\"output_tokens\":{}}}}}",
                         r.usage.input_tokens, r.usage.output_tokens));
  return out;
}

}  // namespace zarn::agent::llm_client
